// A folder path on one line that keeps its distinguishing end in view: cut at its start, the
// parent folders give way first, then the folder's own name, so that two folders of one parent
// never look alike. The whole path is the tooltip and the accessible name.
import { h } from './dom';

/** The parent folders, and the last name with the separator before it ("" and the path when it has no parent). */
export function splitPath(path: string): [string, string] {
  const cut = path.lastIndexOf('/', path.length - 2);
  if (cut <= 0) return ['', path];
  return [path.slice(0, cut), path.slice(cut)];
}

export function pathLabel(path: string): HTMLElement {
  const [parent, name] = splitPath(path);
  return h(
    'span',
    { class: 'path', title: path, 'aria-label': path },
    parent ? h('span', { class: 'path-parent' }, parent) : null,
    h('span', { class: 'path-name' }, name),
  );
}
