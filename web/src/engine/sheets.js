// The built-in characters' sprite sheets, embedded in the engine as PNG data URLs
// (rendered from web/art/*.svg at build time), and the layers cut from them.
import papagaio from '../../.art/papagaio.png?inline';
import fantasma from '../../.art/fantasma.png?inline';
import robo from '../../.art/robo.png?inline';
import { installTemplateSheets } from './layers.js';

export const TEMPLATE_SHEETS = Object.freeze({ parrot: papagaio, ghost: fantasma, robot: robo });

installTemplateSheets(TEMPLATE_SHEETS);
