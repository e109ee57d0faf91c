import { describe, expect, it } from 'vitest';
import { component, h, patchChildren } from '../src/dom';

describe('patchChildren', () => {
  it('keeps the live button and gives it the new label, state and handler', () => {
    const root = document.createElement('div');
    const clicks: string[] = [];
    const draw = (label: string, disabled: boolean) =>
      patchChildren(root, h('div', { class: 'row' }, h('button', { disabled, onclick: () => clicks.push(label) }, label)));
    draw('Pause', false);
    const first = root.querySelector('button')!;
    draw('Reprendre', true);
    const second = root.querySelector('button')!;
    expect(second).toBe(first);
    expect(second.textContent).toBe('Reprendre');
    expect(second.disabled).toBe(true);
    draw('Pause', false);
    second.click();
    expect(clicks).toEqual(['Pause']);
  });

  it('removes what is no longer described and replaces nodes of another kind', () => {
    const root = document.createElement('div');
    patchChildren(root, h('p', null, 'a'), h('span', { title: 'x' }, 'b'), h('p', null, 'c'));
    patchChildren(root, h('p', null, 'a'), h('div', null, 'b'));
    expect(root.innerHTML).toBe('<p>a</p><div>b</div>');
  });

  it('drops handlers that are no longer given', () => {
    const root = document.createElement('div');
    let clicks = 0;
    patchChildren(root, h('button', { onclick: () => (clicks += 1) }, 'x'));
    patchChildren(root, h('button', null, 'x'));
    root.querySelector('button')!.click();
    expect(clicks).toBe(0);
  });

  it('follows the described checkbox state', () => {
    const root = document.createElement('div');
    patchChildren(root, h('input', { type: 'checkbox', checked: true }));
    const box = root.querySelector('input')!;
    box.click();
    expect(box.checked).toBe(false);
    patchChildren(root, h('input', { type: 'checkbox', checked: true }));
    expect(root.querySelector('input')).toBe(box);
    expect(box.checked).toBe(true);
  });

  it('places a component element without moving it out or looking inside', () => {
    const root = document.createElement('div');
    const child = component(h('section', null, 'own content'));
    patchChildren(root, h('div', { class: 'content' }, child));
    expect(root.querySelector('.content > section')).toBe(child);
    child.textContent = 'changed by itself';
    patchChildren(root, h('div', { class: 'content' }, child), h('p', null, 'after'));
    expect(root.querySelector('.content > section')).toBe(child);
    expect(child.textContent).toBe('changed by itself');
    patchChildren(root, h('div', { class: 'content' }, 'nothing'));
    expect(child.isConnected).toBe(false);
    expect(root.innerHTML).toBe('<div class="content">nothing</div>');
  });
});
