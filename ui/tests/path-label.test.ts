import { describe, expect, it } from 'vitest';
import { pathLabel, splitPath } from '../src/path-label';

describe('path label', () => {
  it.each([
    ['/home/camille/Zorvik Fichiers - Personnel - 1a2b3c4d5e', '/home/camille', '/Zorvik Fichiers - Personnel - 1a2b3c4d5e'],
    ['/Zorvik', '', '/Zorvik'],
    ['/home/camille/Dossier/', '/home/camille', '/Dossier/'],
    ['camille/Zorvik', 'camille', '/Zorvik'],
    ['Zorvik', '', 'Zorvik'],
    ['/', '', '/'],
    ['', '', ''],
  ])('splits %j into its parent folders and its name', (path, parent, name) => {
    expect(splitPath(path)).toEqual([parent, name]);
  });

  it('keeps the whole path as its text, tooltip and accessible name', () => {
    const path = '/home/camille/Ailleurs/Zorvik Fichiers - Atelier Boréal - 0f1e2d3c4b';
    const label = pathLabel(path);
    expect(label.textContent).toBe(path);
    expect(label.title).toBe(path);
    expect(label.getAttribute('aria-label')).toBe(path);
    expect(label.querySelector('.path-parent')!.textContent).toBe('/home/camille/Ailleurs');
    expect(label.querySelector('.path-name')!.textContent).toBe('/Zorvik Fichiers - Atelier Boréal - 0f1e2d3c4b');
  });

  it('has no parent part for a bare name', () => {
    expect(pathLabel('Zorvik').querySelector('.path-parent')).toBeNull();
  });
});
