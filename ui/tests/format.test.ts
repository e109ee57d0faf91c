import { describe, expect, it } from 'vitest';
import { activityLabel, formatAgo, formatSize, formatTimestamp, statusLabel } from '../src/format';

describe('formatTimestamp', () => {
  it('reads the store time as UTC and shows ISO times the same way', () => {
    const store = formatTimestamp('2024-05-01 12:34:56');
    expect(store).toBe(formatTimestamp('2024-05-01T12:34:56Z'));
    expect(store).not.toBe('2024-05-01 12:34:56');
    const expected = new Intl.DateTimeFormat('fr-CA', { dateStyle: 'short', timeStyle: 'short' }).format(
      new Date(Date.UTC(2024, 4, 1, 12, 34, 56)),
    );
    expect(store).toBe(expected);
  });

  it.each(['n/a', '', 'hier'])('shows the unreadable text %j unchanged', (text) => {
    expect(formatTimestamp(text)).toBe(text);
  });
});

describe('formatAgo', () => {
  const now = Date.UTC(2024, 4, 2, 12, 0, 0);
  const ago = (ms: number) => formatAgo(new Date(now - ms).toISOString(), now);
  const s = 1000;
  const min = 60 * s;
  const h = 60 * min;
  it.each([
    [59 * s, "à l'instant"],
    [60 * s, 'il y a 1 min'],
    [59 * min + 59 * s, 'il y a 59 min'],
    [60 * min, 'il y a 1 h'],
    [23 * h + 59 * min, 'il y a 23 h'],
    [24 * h, 'il y a 1 j'],
    [47 * h + 59 * min, 'il y a 1 j'],
    [-5 * min, "à l'instant"],
  ])('%d ms ago reads %s', (ms, text) => {
    expect(ago(ms)).toBe(text);
  });

  it('gives nothing for an unreadable text', () => {
    expect(formatAgo('n/a', now)).toBeNull();
  });
});

describe('formatSize', () => {
  it.each([
    [0, '0 o'],
    [-5, '0 o'],
    [1, '1 o'],
    [1023, '1023 o'],
    [1024, '1.0 Ko'],
    [1536, '1.5 Ko'],
    [1_048_575, '1024.0 Ko'],
    [1024 ** 2, '1.0 Mo'],
    [1.25 * 1024 ** 3, '1.3 Go'],
    [1024 ** 4, '1.0 To'],
    [1024 ** 5, '1024.0 To'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('labels', () => {
  it.each([
    ['idle', 'À jour'],
    ['syncing', 'Synchronisation…'],
    ['paused', 'En pause'],
    ['error', 'Erreur de synchronisation'],
    ['signed_out', 'Déconnecté'],
    ['weird', 'État inconnu'],
    ['toString', 'État inconnu'],
  ])('state %s reads %s', (state, text) => {
    expect(statusLabel(state)).toBe(text);
  });

  it.each([
    ['download', 'Téléchargé'],
    ['upload', 'Téléversé'],
    ['move', 'Déplacé'],
    ['delete', 'Supprimé'],
    ['trash', 'Mis à la corbeille'],
    ['mkdir', 'Dossier créé'],
    ['conflict', 'Conflit résolu (deux copies)'],
    ['blocked', 'Non synchronisé'],
    ['error', 'Erreur'],
    ['rename', 'Autre action'],
  ])('action %s reads %s', (action, text) => {
    expect(activityLabel(action)).toBe(text);
  });
});
