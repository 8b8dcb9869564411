// The inspector's tabs: their headings and the keyboard cycle of the tab list.

export const TAB_HEADINGS = Object.freeze({
  library: { eyebrow: 'PERSONAGENS', title: 'Avatares', subtitle: 'Escolha quem entra em cena.' },
  avatar: { eyebrow: 'PERSONALIZAR', title: 'Camadas', subtitle: 'Crie um avatar e monte as camadas dele.' },
  voz: { eyebrow: 'ÁUDIO', title: 'Voz', subtitle: 'Encontre o ritmo da sua fala.' },
  maos: { eyebrow: 'INTERAÇÃO', title: 'Mãos', subtitle: 'Seu teclado e mouse ganham vida.' },
  mov: { eyebrow: 'EXPRESSÃO', title: 'Movimento', subtitle: 'Como o personagem se mexe enquanto você fala.' },
  extras: { eyebrow: 'DETALHES', title: 'Extras', subtitle: 'Vida própria e câmera para o seu personagem.' },
  palco: { eyebrow: 'AO VIVO', title: 'Transmissão', subtitle: 'Leve seu personagem para a live.' },
});

/** The heading of a tab key; an unknown key gets the library's. */
export function headingFor(key) {
  return Object.hasOwn(TAB_HEADINGS, key) ? TAB_HEADINGS[key] : TAB_HEADINGS.library;
}

/**
 * Where a key press on tab `index` of `count` moves the selection, or -1 when the
 * key is not one the tab list handles.
 */
export function tabKeyTarget(key, index, count) {
  switch (key) {
    case 'ArrowDown':
    case 'ArrowRight':
      return (index + 1) % count;
    case 'ArrowUp':
    case 'ArrowLeft':
      return (index - 1 + count) % count;
    case 'Home':
      return 0;
    case 'End':
      return count - 1;
    default:
      return -1;
  }
}
