import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MainPanel } from '../src/main-panel';
import type { RootFolder, UpdateStatus } from '../src/types';
import { FakeShell, button, deferred, settle, texts } from './fake-bridge';
import { appStatus, panelDefaults } from './helpers';

function update(overrides: Partial<UpdateStatus> = {}): UpdateStatus {
  return { installed_version: '0.1.0-beta.5', phase: 'unchecked', version: null, detail: null, sequence: 0, ...overrides };
}

const FOLDERS: RootFolder[] = [
  { id: 'f1', name: 'Photos', excluded: false },
  { id: 'f2', name: 'Archives', excluded: true },
  { id: 'f3', name: 'Projets', excluded: false },
];

let shell: FakeShell;
let panel: MainPanel | null;
let loggedOut = 0;

beforeEach(() => {
  shell = panelDefaults(new FakeShell());
  document.body.innerHTML = '';
  panel = null;
  loggedOut = 0;
});
afterEach(() => panel?.destroy());

async function showSettings(): Promise<MainPanel> {
  panel = new MainPanel({
    status: appStatus({ signed_in: true, onboarding_done: true }),
    onLogout: async () => {
      loggedOut += 1;
    },
  });
  document.body.appendChild(panel.el);
  panel.mount();
  await settle();
  button(panel.el, 'Réglages').click();
  await settle();
  return panel;
}
const el = () => panel!.el;
const card = (key: string) => el().querySelector<HTMLElement>(`[data-key="${key}"]`)!;

describe('spaces', () => {
  it('shows "Chargement…" and no recovery buttons before the list arrives', async () => {
    shell.on('list_sync_contexts', () => new Promise(() => {}));
    await showSettings();
    expect(texts(el(), '.space-list')).toEqual(['Chargement…']);
    expect(el().querySelectorAll('.recovery')).toHaveLength(0);
  });

  it('draws enabled and disabled cards and a recovery button for each space', async () => {
    await showSettings();
    expect(card('personal').querySelector('.space-card')).toBeNull();
    expect(card('personal').classList.contains('enabled')).toBe(true);
    expect(texts(card('personal'), 'button')).toEqual(['Ouvrir', 'Modifier…', '▸ Dossiers synchronisés', '⟳ Resynchroniser']);
    expect(card('t:acme').classList.contains('disabled')).toBe(true);
    expect(texts(card('t:acme'), 'button')).toEqual([]);
    expect(texts(el(), '.recovery')).toEqual(['Copies de récupération — Personnel', 'Copies de récupération — Acme']);
    expect(card('personal').querySelector('.resync')!.getAttribute('aria-label')).toBe(
      "Resynchroniser l'espace Personnel",
    );
  });

  it('switches a space at once and rolls back and reloads on refusal', async () => {
    shell.fail('save_sync_contexts', 'Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.');
    const p = await showSettings();
    const lists = shell.callsOf('list_sync_contexts').length;
    card('t:acme').querySelector<HTMLInputElement>('input')!.click();
    expect(p.contexts[1].enabled).toBe(true);
    await settle();
    expect(shell.callsOf('save_sync_contexts')[0].args).toEqual({
      contexts: [
        { slug: null, enabled: true },
        { slug: 'acme', enabled: true },
      ],
    });
    expect(p.contexts[1].enabled).toBe(false);
    expect(shell.callsOf('list_sync_contexts')).toHaveLength(lists + 1);
    expect(texts(el(), '.banner-text')).toEqual([
      'Les dossiers des espaces synchronisés ne peuvent être identiques ou imbriqués.',
    ]);
  });

  it('changes a folder through the picker', async () => {
    shell.on('choose_context_folder', '/data/Zorvik');
    await showSettings();
    button(card('personal'), 'Modifier…').click();
    await settle();
    expect(texts(card('personal'), '.path')).toEqual(['/data/Zorvik']);
  });

  it('resynchronises only when confirmed', async () => {
    shell.on('plugin:dialog|message', 'Annuler').on('resync_context', null);
    await showSettings();
    button(card('personal'), '⟳ Resynchroniser').click();
    await settle();
    expect(shell.callsOf('resync_context')).toHaveLength(0);
    expect(shell.callsOf('plugin:dialog|message')[0].args).toMatchObject({
      message:
        "L'espace repart d'un inventaire complet : les fichiers identiques sont conservés, le reste est re-téléchargé du serveur.",
      title: 'Resynchroniser « Personnel » ?',
      kind: 'warning',
    });

    shell.on('plugin:dialog|message', 'Resynchroniser');
    button(card('personal'), '⟳ Resynchroniser').click();
    await settle();
    expect(shell.callsOf('resync_context')[0].args).toEqual({ slug: null });
  });
});

describe('folder list of a space', () => {
  it('loads once, keeps the list when reopened and loads again after leaving the tab', async () => {
    shell.on('list_root_folders', FOLDERS);
    await showSettings();
    const toggle = () => card('personal').querySelector<HTMLButtonElement>('.folder-toggle')!;
    toggle().click();
    expect(texts(card('personal'), '.folder-block')).toEqual(['Chargement…']);
    await settle();
    expect(toggle().textContent).toBe('▾ Dossiers synchronisés');
    expect(toggle().getAttribute('aria-expanded')).toBe('true');
    expect(texts(card('personal'), '.folder-line')).toEqual(['Photos', 'Archives', 'Projets']);
    toggle().click();
    toggle().click();
    await settle();
    expect(shell.callsOf('list_root_folders')).toHaveLength(1);

    button(el(), 'Activité').click();
    button(el(), 'Réglages').click();
    await settle();
    expect(card('personal').querySelector('.folder-block')).toBeNull();
    toggle().click();
    await settle();
    expect(shell.callsOf('list_root_folders')).toHaveLength(2);
  });

  it('shows an empty list and a failure with "Réessayer"', async () => {
    shell.fail('list_root_folders', 'non connecté');
    await showSettings();
    card('personal').querySelector<HTMLButtonElement>('.folder-toggle')!.click();
    await settle();
    expect(texts(card('personal'), '.folder-error')).toEqual(['Impossible de charger les dossiers : non connecté']);
    shell.on('list_root_folders', []);
    button(card('personal'), 'Réessayer').click();
    await settle();
    expect(texts(card('personal'), '.folder-block')).toEqual(['Aucun dossier racine.']);
  });

  it('sends every excluded id and puts the tick back on refusal', async () => {
    shell.on('list_root_folders', FOLDERS).on('set_selective_sync', null);
    await showSettings();
    card('personal').querySelector<HTMLButtonElement>('.folder-toggle')!.click();
    await settle();
    const boxes = () => [...card('personal').querySelectorAll<HTMLInputElement>('.folder-line input')];
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true]);

    boxes()[0].click();
    await settle();
    expect(shell.callsOf('set_selective_sync')[0].args).toEqual({ slug: null, excluded: ['f1', 'f2'] });

    boxes()[0].click();
    await settle();
    boxes()[1].click();
    await settle();
    expect(shell.callsOf('set_selective_sync')[2].args).toEqual({ slug: null, excluded: [] });

    shell.fail('set_selective_sync', 'contexte inconnu');
    boxes()[2].click();
    await settle();
    expect(texts(card('personal'), '.folder-error')).toEqual(['Impossible de charger les dossiers : contexte inconnu']);
    expect(el().querySelector('.banner-action')).toBeNull();
    button(card('personal'), 'Réessayer').click();
    await settle();
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true]);
  });

  it('restores the list as it was when a failed save began', async () => {
    const first = deferred<null>();
    let calls = 0;
    shell.on('list_root_folders', FOLDERS).on('set_selective_sync', () => (calls++ === 0 ? first.promise : null));
    await showSettings();
    card('personal').querySelector<HTMLButtonElement>('.folder-toggle')!.click();
    await settle();
    const boxes = () => [...card('personal').querySelectorAll<HTMLInputElement>('.folder-line input')];
    boxes()[0].click();
    boxes()[2].click();
    await settle();
    first.reject('db verrouillée');
    await settle();
    // Back to the list before the first change: the later change is lost too.
    shell.on('list_root_folders', () => new Promise(() => {}));
    button(card('personal'), 'Réessayer').click();
    await settle();
    expect(boxes().map((b) => b.checked)).toEqual([true, false, true]);
  });
});

describe('general settings', () => {
  it('switches start at log-in and rolls back a refusal', async () => {
    shell.on('set_autostart', null);
    const p = await showSettings();
    const box = () => el().querySelector<HTMLInputElement>('.autostart-line input')!;
    expect(box().checked).toBe(true);
    box().click();
    await settle();
    expect(shell.callsOf('set_autostart')[0].args).toEqual({ enabled: false });
    expect(p.autostart).toBe(false);

    shell.fail('set_autostart', 'accès refusé (os error 13)');
    box().click();
    await settle();
    expect(p.autostart).toBe(false);
    expect(box().checked).toBe(false);
    expect(texts(el(), '.banner-text')).toEqual(['accès refusé (os error 13)']);
  });

  it('disables start at log-in while it is unknown', async () => {
    shell.fail('get_autostart', 'inconnu');
    await showSettings();
    expect(el().querySelector<HTMLInputElement>('.autostart-line input')!.disabled).toBe(true);
  });

  it('opens logs, exports the report and opens recovery copies through the action wrapper', async () => {
    shell.on('open_logs_folder', null).on('export_diagnostics', null).fail('open_recovery_folder', 'unknown path');
    await showSettings();
    button(el(), 'Ouvrir les journaux').click();
    button(el(), 'Exporter un diagnostic sans noms de fichiers').click();
    await settle();
    button(el(), 'Copies de récupération — Acme').click();
    await settle();
    expect(shell.callsOf('open_logs_folder')).toHaveLength(1);
    expect(shell.callsOf('export_diagnostics')).toHaveLength(1);
    expect(shell.callsOf('open_recovery_folder')[0].args).toEqual({ slug: 'acme' });
    expect(texts(el(), '.banner-text')).toEqual(['unknown path']);
  });

  it('signs out', async () => {
    await showSettings();
    button(el(), 'Se déconnecter').click();
    expect(loggedOut).toBe(1);
  });
});

describe('update section', () => {
  const section = () => el().querySelector<HTMLElement>('.update-section')!;

  it.each([
    ['unchecked', null, null, [], 'Vérifier les mises à jour', false],
    ['checking', null, null, ['Vérification…'], 'Vérifier les mises à jour', true],
    ['current', null, null, [], 'Vérifier les mises à jour', false],
    ['available', '0.2.0', null, [], 'Installer la mise à jour', false],
    ['available', null, null, [], 'Vérifier les mises à jour', false],
    ['downloading', '0.2.0', null, ['Téléchargement…'], 'Vérifier les mises à jour', true],
    ['installing', '0.2.0', 'Fin de l’opération de synchronisation en cours…', ['Installation…'], 'Vérifier les mises à jour', true],
    ['restart_ready', '0.2.0', 'Mise à jour installée. Quittez puis relancez Zorvik Fichiers.', [], 'Vérifier les mises à jour', false],
  ])('phase %s with version %s', async (phase, version, detail, busyLines, label, disabled) => {
    shell.on('get_update_status', update({ phase, version, detail }));
    await showSettings();
    expect(section().querySelector('.update-heading')!.textContent).toBe('Zorvik Fichiers 0.1.0-beta.5');
    expect(texts(section(), '[role="status"]')).toEqual(busyLines);
    const buttons = [...section().querySelectorAll('button')];
    expect(buttons.map((b) => b.textContent)).toEqual([label]);
    expect(buttons[0].disabled).toBe(disabled);
    expect(section().textContent!.includes('L’application est à jour.')).toBe(phase === 'current');
    expect(section().textContent!.includes('L’installation attend la fin du transfert')).toBe(
      label === 'Installer la mise à jour',
    );
    if (label === 'Installer la mise à jour') expect(section().textContent).toContain('Version 0.2.0 disponible.');
    expect(texts(section(), '.update-detail')).toEqual(detail ? [detail] : []);
  });

  it('shows only the heading before any status', async () => {
    shell.on('get_update_status', () => new Promise(() => {}));
    await showSettings();
    expect(section().querySelector('.update-heading')!.textContent).toBe('Zorvik Fichiers ');
    expect(texts(section(), 'button')).toEqual(['Vérifier les mises à jour']);
  });

  it('follows events and installs the offered version', async () => {
    shell.on('install_update', null);
    await showSettings();
    shell.emit('update-status', update({ phase: 'available', version: '0.2.0' }));
    await settle();
    shell.on('get_update_status', update({ phase: 'restart_ready', version: '0.2.0', detail: 'Mise à jour installée. Quittez puis relancez Zorvik Fichiers.' }));
    button(section(), 'Installer la mise à jour').click();
    await settle();
    expect(shell.callsOf('install_update')[0].args).toEqual({ version: '0.2.0' });
    expect(texts(section(), '.update-detail')).toEqual(['Mise à jour installée. Quittez puis relancez Zorvik Fichiers.']);
    expect(button(section(), 'Vérifier les mises à jour').disabled).toBe(false);
  });

  it('shows the fixed failure text and keeps the status', async () => {
    shell.on('get_update_status', update({ phase: 'current' })).fail('check_update', 'une opération de mise à jour est déjà en cours');
    await showSettings();
    button(section(), 'Vérifier les mises à jour').click();
    await settle();
    expect(texts(section(), '[role="alert"]')).toEqual(['Impossible de terminer la mise à jour. Réessayez plus tard.']);
    expect(section().textContent).toContain('L’application est à jour.');
  });

  // Events and the answers of get_update_status cross each other: the page keeps the newest
  // status by its sequence number. The first row is the end-to-end run that showed the offer again
  // after a refused package: the read that followed the check arrived after the failure's event.
  const FAILED = 'La mise à jour n’a pas pu être installée. Vos fichiers restent conservés.';
  it.each([
    [
      'the read after a check answers after a later failure',
      [['event', 'available', 2], ['event', 'downloading', 3], ['event', 'error', 4], ['read', 'available', 2]],
      'error',
    ],
    ['an older event arrives after a newer one', [['event', 'error', 4], ['event', 'available', 2]], 'error'],
    ['the read after a check is the newest', [['event', 'checking', 1], ['read', 'available', 2]], 'available'],
    ['the same status twice', [['event', 'available', 2], ['read', 'available', 2]], 'available'],
  ] as const)('%s', async (_name, arrivals, shown) => {
    const reads: Array<(status: UpdateStatus) => void> = [];
    shell.on('check_update', null);
    await showSettings();
    shell.on('get_update_status', () => new Promise<UpdateStatus>((resolve) => reads.push(resolve)));
    button(section(), 'Vérifier les mises à jour').click();
    await settle();
    expect(reads).toHaveLength(1);
    for (const [kind, phase, sequence] of arrivals) {
      const status = update({
        phase,
        sequence,
        version: phase === 'available' || phase === 'downloading' ? '0.2.0' : null,
        detail: phase === 'error' ? FAILED : null,
      });
      if (kind === 'event') shell.emit('update-status', status);
      else reads[0](status);
      await settle();
    }
    expect(texts(section(), 'button')).toEqual([shown === 'available' ? 'Installer la mise à jour' : 'Vérifier les mises à jour']);
    expect(texts(section(), '.update-detail')).toEqual(shown === 'error' ? [FAILED] : []);
  });

  it('shows a failed read of the update status', async () => {
    shell.fail('get_update_status', 'poisoned lock: another task failed inside');
    await showSettings();
    expect(texts(section(), '[role="alert"]')).toEqual(['poisoned lock: another task failed inside']);
  });
});
