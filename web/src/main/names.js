// Names and texts of the library and the layer editor, kept apart from the DOM.
import { cutText } from '../core/ids.js';
import { AVATAR_NAME_MAX } from '../core/storage.js';
import { TEMPLATE_NAMES } from '../engine/layers.js';
import { imageSizeText, IMAGE_LIMITS_TEXT } from '../core/imageCheck.js';

export const DEFAULT_AVATAR_NAMES = Object.freeze({
  blank: 'Meu avatar', parrot: 'Meu papagaio', ghost: 'Meu fantasma', robot: 'Meu robô',
});

export const START_OPTIONS = Object.freeze([
  { key: 'blank', title: 'Em branco', subtitle: 'Você envia todas as camadas.' },
  { key: 'parrot', title: TEMPLATE_NAMES.parrot, subtitle: 'Cópia do modelo para editar.' },
  { key: 'ghost', title: TEMPLATE_NAMES.ghost, subtitle: 'Cópia do modelo para editar.' },
  { key: 'robot', title: TEMPLATE_NAMES.robot, subtitle: 'Cópia do modelo para editar.' },
]);

/** One space for every run of white space, none around, at most `AVATAR_NAME_MAX` characters. */
export function cleanAvatarName(text) {
  return cutText(String(text ?? '').replace(/\s+/g, ' ').trim(), AVATAR_NAME_MAX).trim();
}

/** The default name of a start option, numbered when an avatar already has it. */
export function suggestAvatarName(start, names) {
  const base = DEFAULT_AVATAR_NAMES[Object.hasOwn(DEFAULT_AVATAR_NAMES, start) ? start : 'blank'];
  const taken = new Set(names.map((n) => cleanAvatarName(n).toLocaleLowerCase('pt-BR')));
  if (!taken.has(base.toLocaleLowerCase('pt-BR'))) return base;
  for (let n = 2; ; n++) {
    const name = base + ' ' + n;
    if (!taken.has(name.toLocaleLowerCase('pt-BR'))) return name;
  }
}

/** The hint under an own avatar's name. */
export function avatarHint(expressions, inUse) {
  return (inUse ? 'Em uso · ' : '') + expressions + (expressions === 1 ? ' expressão' : ' expressões');
}

export function createIntro(template) {
  const head = Object.hasOwn(TEMPLATE_NAMES, template)
    ? 'O ' + TEMPLATE_NAMES[template] + ' é um modelo incluído e não pode ser editado. Crie o seu avatar para montar as camadas. '
    : 'Dê um nome e escolha como começar. ';
  return head + 'Ele só é criado quando você clicar em “Criar avatar”.';
}

export function createdText(name, start) {
  if (start === 'blank') {
    return '“' + name + '” foi criado e salvo em Meus avatares. Agora envie as imagens de cada camada.';
  }
  return '“' + name + '” foi criado com as camadas do ' + TEMPLATE_NAMES[start]
    + ' e salvo em Meus avatares. Troque o que quiser abaixo.';
}

/** A slot's count in the layer editor: its images, or where an empty slot's come from. */
export function slotCountText(count, inherited) {
  if (count === 1) return '1 imagem';
  if (count > 1) return count + ' imagens';
  return inherited ? 'herdada' : 'vazia';
}

export function chipText(expression, index) {
  return expression.name || 'Expressão ' + (index + 1);
}

export function inheritNoteText(firstName) {
  return 'Camadas vazias usam as da expressão “' + firstName + '”. Coloque aqui só o que muda (ex.: olhos bravos).';
}

const NOT_IMAGES = 'Escolha arquivos de imagem (PNG, GIF, WebP…).';
const ADD_REFUSED = 'As imagens não foram adicionadas porque o avatar está sendo trocado. Adicione de novo quando a troca terminar.';
const TARGET_GONE = 'As imagens não foram adicionadas: a expressão foi excluída ou o avatar foi trocado.';
const NAMED_MAX = 5;

// "a.png", "a.png e b.png", "a.png, b.png e c.png"; past NAMED_MAX, "e mais N".
// `label` gives each shown name its text.
function fileNames(names, label = (n) => n) {
  const shown = names.slice(0, NAMED_MAX).map((n) => label(n));
  const rest = names.length - shown.length;
  if (rest > 0) shown.push('mais ' + rest);
  return shown.length === 1 ? shown[0] : shown.slice(0, -1).join(', ') + ' e ' + shown.at(-1);
}

const quoted = (name) => '“' + (name || 'sem nome') + '”';

function brokenText(broken) {
  if (broken.length === 1) return 'O arquivo ' + fileNames(broken, quoted) + ' não é uma imagem e não foi adicionado.';
  return 'Os arquivos ' + fileNames(broken, quoted) + ' não são imagens e não foram adicionados.';
}

function largeText(large) {
  if (large.length === 1) {
    return 'O arquivo ' + quoted(large[0].name) + ' é grande demais (' + imageSizeText(large[0]) + ') e não foi adicionado.';
  }
  const named = fileNames(large, (f) => quoted(f.name) + ' (' + f.width + ' × ' + f.height + ')');
  return 'Os arquivos ' + named + ' são grandes demais (' + IMAGE_LIMITS_TEXT + ') e não foram adicionados.';
}

/**
 * What the layer editor tells after an add (the answer of addImages), or null when all
 * went in. Files that claim to be images and do not load are named, and so are images
 * beyond the bound on size, with their size.
 */
export function addImagesText({ images, added, broken = [], large = [], refused = false }) {
  if (refused) return ADD_REFUSED;
  const left = [];
  if (broken.length > 0) left.push(brokenText(broken));
  if (large.length > 0) left.push(largeText(large));
  if (left.length > 0) return left.join(' ');
  if (images === 0) return NOT_IMAGES;
  if (added < images) return TARGET_GONE;
  return null;
}

/** Whether an element keeps the keys typed into it: lists, text areas and text-like fields. */
export function takesTypedKeys(el) {
  const tag = el?.tagName;
  if (tag === 'SELECT' || tag === 'TEXTAREA') return true;
  return tag === 'INPUT' && el.type !== 'range' && el.type !== 'checkbox';
}

/** Whether a key press chooses an expression: 0-based index, or -1. */
export function expressionKeyIndex(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return -1;
  if (!/^[1-9]$/.test(event.key)) return -1;
  if (takesTypedKeys(event.target)) return -1;
  return Number(event.key) - 1;
}
