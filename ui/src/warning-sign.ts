// The warning sign of the activity rows, drawn by the page: an inline picture, so that it shows
// whatever fonts the desktop has (without a colour emoji font "⚠️" is an empty box). The text
// "⚠️" stays in the row, out of sight, as what the row holds when it is read or copied.
import { h } from './dom';

export const WARNING_SIGN = '⚠️';

const SVG = 'http://www.w3.org/2000/svg';

function svg(tag: string, attrs: Record<string, string>): SVGElement {
  const el = document.createElementNS(SVG, tag);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, value);
  return el;
}

export function warningSign(): HTMLElement {
  const picture = svg('svg', { class: 'warning-sign', viewBox: '0 0 16 16', 'aria-hidden': 'true', focusable: 'false' });
  picture.append(
    svg('path', { class: 'warning-triangle', d: 'M8 1.75 14.75 14H1.25Z' }),
    svg('rect', { class: 'warning-mark', x: '7.1', y: '5.5', width: '1.8', height: '4.75', rx: '.9' }),
    svg('circle', { class: 'warning-mark', cx: '8', cy: '11.9', r: '1' }),
  );
  return h('span', { class: 'warning-glyph' }, picture, h('span', { class: 'glyph-text' }, WARNING_SIGN));
}
