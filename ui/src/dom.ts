// A minimal element builder. Views describe their whole subtree on every change and
// patchChildren() brings the live nodes in line with it in place, so that a button
// under the pointer survives the frequent redraws that status events cause (a click
// whose press and release land on two different nodes would be lost).
export type Child = Node | string | number | null | undefined | false | Child[];

type Attrs = Record<string, unknown>;
type Handlers = Record<string, (event: Event) => void>;

interface Placeholder extends Comment {
  __ref?: HTMLElement;
}

interface Patched {
  __on?: Handlers;
  __types?: Set<string>;
  __component?: boolean;
}

function setHandler(el: Element & Patched, type: string, handler: (event: Event) => void): void {
  el.__on ??= {};
  el.__types ??= new Set();
  el.__on[type] = handler;
  if (!el.__types.has(type)) {
    el.__types.add(type);
    el.addEventListener(type, (event) => el.__on?.[type]?.(event));
  }
}

export function h<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  attrs: Attrs | null = null,
  ...children: Child[]
): HTMLElementTagNameMap[K] {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [key, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (key.startsWith('on') && typeof value === 'function') {
        setHandler(el, key.slice(2), value as (event: Event) => void);
      } else if (key === 'class') {
        el.className = String(value);
      } else if (key === 'checked') {
        (el as HTMLInputElement).checked = Boolean(value);
      } else if (key === 'disabled') {
        el.setAttribute('disabled', '');
      } else if (key === 'width') {
        el.style.width = String(value);
      } else {
        el.setAttribute(key, value === true ? '' : String(value));
      }
    }
  }
  append(el, children);
  return el;
}

/** Marks the root element of a view that draws itself: a parent's patch places it but never looks inside. */
export function component<T extends HTMLElement>(el: T): T {
  (el as T & Patched).__component = true;
  return el;
}

function append(parent: Node, children: Child[]): void {
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    if (Array.isArray(child)) append(parent, child);
    else if (isComponent(child as Node)) parent.appendChild(placeholderFor(child as HTMLElement));
    else if (child instanceof Node) parent.appendChild(child);
    else parent.appendChild(document.createTextNode(String(child)));
  }
}

function isComponent(node: Node | null): boolean {
  return node !== null && (node as Node & Patched).__component === true;
}

// A component's live element is never moved into a description: the description
// holds a marker that stands for it until the patch puts the element in place.
function placeholderFor(el: HTMLElement): Placeholder {
  const marker: Placeholder = document.createComment('');
  marker.__ref = el;
  return marker;
}

function resolvePlaceholders(node: Node): void {
  for (const child of [...node.childNodes]) {
    const ref = (child as Placeholder).__ref;
    if (ref) node.replaceChild(ref, child);
    else resolvePlaceholders(child);
  }
}

function sameKind(live: Node, next: Node): boolean {
  if (live.nodeType !== next.nodeType || isComponent(live) || isComponent(next)) return false;
  if (live instanceof Element && next instanceof Element) {
    if (live.tagName !== next.tagName) return false;
    if (live instanceof HTMLInputElement && live.type !== (next as HTMLInputElement).type) return false;
  }
  return true;
}

function morph(live: Node, next: Node): void {
  if (!(live instanceof Element) || !(next instanceof Element)) {
    if (live.nodeValue !== next.nodeValue) live.nodeValue = next.nodeValue;
    return;
  }
  for (const attr of [...live.attributes]) {
    if (!next.hasAttribute(attr.name)) live.removeAttribute(attr.name);
  }
  for (const attr of [...next.attributes]) {
    if (live.getAttribute(attr.name) !== attr.value) live.setAttribute(attr.name, attr.value);
  }
  if (live instanceof HTMLInputElement) live.checked = (next as HTMLInputElement).checked;
  const liveEl = live as Element & Patched;
  const handlers = (next as Element & Patched).__on ?? {};
  for (const type of liveEl.__types ?? []) {
    if (!(type in handlers) && liveEl.__on) delete liveEl.__on[type];
  }
  for (const [type, handler] of Object.entries(handlers)) setHandler(liveEl, type, handler);
  morphChildren(live, next);
}

function morphChildren(live: Node, next: Node): void {
  const wanted = [...next.childNodes];
  wanted.forEach((child, index) => {
    const target = (child as Placeholder).__ref ?? child;
    const current = live.childNodes[index] ?? null;
    if (current === target) return;
    if (target === child && current !== null && sameKind(current, child)) {
      morph(current, child);
    } else {
      live.insertBefore(target, current);
      if (target === child) resolvePlaceholders(target);
    }
  });
  while (live.childNodes.length > wanted.length) live.removeChild(live.lastChild!);
}

/** Makes the children of `parent` those described, reusing the live nodes where they match. */
export function patchChildren(parent: Element, ...children: Child[]): void {
  const next = document.createElement(parent.tagName);
  append(next, children);
  morphChildren(parent, next);
}

/** Joins class names, leaving out the false ones. */
export function cx(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(' ');
}
