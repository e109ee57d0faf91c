import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { MainPanel, activityIcon, derivePanelView, dotClass } from '../src/main-panel';
import type { SyncStatus } from '../src/types';
import { FakeShell, button, deferred, settle, texts } from './fake-bridge';
import { ACME, PERSONAL, appStatus, panelDefaults } from './helpers';

function status(overrides: Partial<SyncStatus> = {}): SyncStatus {
  return { state: 'idle', detail: null, last_sync: null, progress: null, guard: null, needs_2fa: false, ...overrides };
}

const GUARD = { slug: 'acme', name: 'Acme', message: '120 suppressions attendent votre confirmation.' };

describe('derivePanelView', () => {
  const now = Date.UTC(2024, 4, 2, 12, 0, 0);
  it.each([
    ['no status yet', null, false, 'syncing', 'Synchronisation…'],
    ['progress', status({ state: 'syncing', progress: { done: 3, total: 10, current: 'a.txt' } }), false, 'syncing', 'Synchronisation… (3 / 10)'],
    ['zero total', status({ state: 'syncing', progress: { done: 0, total: 0, current: null } }), false, 'syncing', 'Synchronisation…'],
    ['paused wins', status({ state: 'error' }), true, 'paused', 'En pause'],
    ['idle', status(), false, 'idle', 'À jour'],
    ['unknown', status({ state: 'bizarre' }), false, 'bizarre', 'État inconnu'],
  ])('%s', (_name, syncStatus, paused, shown, line) => {
    const v = derivePanelView(syncStatus, paused, [], null, now);
    expect(v.shownState).toBe(shown);
    expect(v.statusLine).toBe(line);
  });

  it('shows the progress only while syncing and the last sync only while idle', () => {
    const progress = { done: 1, total: 2, current: 'x' };
    expect(derivePanelView(status({ state: 'error', progress }), false, [], null, now).progress).toBeNull();
    const lastSync = new Date(now - 5 * 60_000).toISOString();
    expect(derivePanelView(status({ last_sync: lastSync }), false, [], null, now).lastSyncText).toBe('il y a 5 min');
    expect(derivePanelView(status({ state: 'error', last_sync: lastSync }), false, [], null, now).lastSyncText).toBeNull();
  });

  it('hides the guard when signed out', () => {
    expect(derivePanelView(status({ guard: GUARD }), false, [], null, now).guard).toEqual(GUARD);
    expect(derivePanelView(status({ state: 'signed_out', guard: GUARD }), false, [], null, now).guard).toBeNull();
  });

  it.each([
    [89, 89, false, false],
    [90, 90, false, true],
    [100, 100, true, true],
    [150, 100, true, true],
  ])('quota at %d%% fills %d%%', (percent, width, full, nearly) => {
    const v = derivePanelView(null, false, [], { max_bytes: 100, used_bytes: 1, percent }, now);
    expect([v.quotaWidth, v.quotaFull, v.quotaNearlyFull]).toEqual([width, full, nearly]);
  });

  it('finds the first enabled space', () => {
    expect(derivePanelView(null, false, [ACME, PERSONAL], null, now).firstEnabled).toEqual(PERSONAL);
    expect(derivePanelView(null, false, [ACME], null, now).firstEnabled).toBeNull();
  });

  it.each([
    ['idle', 'dot-idle'],
    ['syncing', 'dot-syncing'],
    ['paused', 'dot-paused'],
    ['error', 'dot-error'],
    ['signed_out', 'dot-error'],
    ['other', 'dot-error'],
  ])('state %s draws %s', (state, cls) => {
    expect(dotClass(state)).toBe(cls);
  });

  it.each([
    ['blocked', 'down', '⚠️'],
    ['error', 'up', '⚠️'],
    ['upload', 'up', '↑'],
    ['rename', 'down', '↓'],
    ['mkdir', null, '↓'],
  ])('activity %s %s shows %s', (action, direction, icon) => {
    expect(activityIcon({ ts: '', action, rel_path: '', direction, detail: null })).toBe(icon);
  });
});

describe('MainPanel', () => {
  let shell: FakeShell;
  let panel: MainPanel | null;

  beforeEach(() => {
    shell = panelDefaults(new FakeShell());
    document.body.innerHTML = '';
    panel = null;
  });
  afterEach(() => panel?.destroy());

  async function show(email: string | null = 'a@b.c'): Promise<MainPanel> {
    panel = new MainPanel({ status: appStatus({ signed_in: true, onboarding_done: true, user_email: email }), onLogout: async () => {} });
    document.body.appendChild(panel.el);
    panel.mount();
    await settle();
    return panel;
  }
  const el = () => panel!.el;

  it('pulses blue with "Synchronisation…" before any status', async () => {
    await show();
    const dot = el().querySelector('.status-dot')!;
    expect(dot.classList.contains('dot-syncing')).toBe(true);
    expect(dot.getAttribute('aria-label')).toBe("Indicateur d'état : Synchronisation…");
    expect(texts(el(), '.status-line')).toEqual(['Synchronisation…']);
    expect(texts(el(), '.status-sub')).toEqual(['a@b.c']);
  });

  it('takes the snapshot and sets paused from it', async () => {
    shell.on('get_sync_status', status({ state: 'paused' }));
    const p = await show();
    expect(p.paused).toBe(true);
    expect(texts(el(), '.status-line')).toEqual(['En pause']);
    expect(button(el(), 'Reprendre')).toBeTruthy();
  });

  it('lets an event win over an older snapshot', async () => {
    const snapshot = deferred<SyncStatus | null>();
    shell.on('get_sync_status', () => snapshot.promise);
    const p = await show();
    shell.emit('sync-status', status({ state: 'idle' }));
    snapshot.resolve(status({ state: 'error' }));
    await settle();
    expect(p.syncStatus?.state).toBe('idle');
  });

  it('refreshes the activity after a status event without progress only', async () => {
    await show();
    const before = shell.callsOf('recent_activity').length;
    shell.emit('sync-status', status({ state: 'syncing', progress: { done: 1, total: 4, current: 'docs/a.txt' } }));
    await settle();
    expect(shell.callsOf('recent_activity')).toHaveLength(before);
    expect(texts(el(), '.status-current')).toEqual(['docs/a.txt']);
    expect(texts(el(), '.status-line')).toEqual(['Synchronisation… (1 / 4)']);
    shell.emit('sync-status', status({ state: 'idle', last_sync: new Date().toISOString() }));
    await settle();
    expect(shell.callsOf('recent_activity')).toHaveLength(before + 1);
    expect(texts(el(), '.status-sub')).toEqual(["a@b.c · Dernière synchro à l'instant"]);
  });

  it('shows only the expired-session banner when signed out', async () => {
    await show();
    shell.emit('sync-status', status({ state: 'signed_out', guard: GUARD, detail: 'session expirée' }));
    await settle();
    expect(texts(el(), '.banner')).toEqual([
      'Votre session a expiré — reconnectez-vous pour reprendre la synchronisation.Se reconnecter',
    ]);
  });

  it('shows the safety banner and restores from the server', async () => {
    shell.on('resync_context', null).on('sync_now', null);
    const p = await show();
    shell.emit('sync-status', status({ state: 'error', guard: GUARD, detail: 'Synchronisation suspendue par sécurité' }));
    await settle();
    const guard = el().querySelector('.banner-guard')!;
    expect(guard.textContent).toContain('Synchronisation suspendue par sécurité — Acme');
    expect(guard.textContent).toContain(GUARD.message);
    expect(el().querySelector('.banner-detail')?.textContent).toBe('Synchronisation suspendue par sécurité');
    button(guard, 'Restaurer depuis le serveur').click();
    await settle();
    expect(shell.callsOf('resync_context')[0].args).toEqual({ slug: 'acme' });
    expect(shell.callsOf('sync_now')).toHaveLength(1);
    expect(p.syncStatus).toBeNull();
    expect(texts(el(), '.status-line')).toEqual(['Synchronisation…']);
  });

  it('asks the core to review the held deletions', async () => {
    shell.on('confirm_deletions', null);
    await show();
    shell.emit('sync-status', status({ state: 'error', guard: GUARD }));
    await settle();
    button(el(), 'Examiner les suppressions…').click();
    await settle();
    expect(shell.callsOf('confirm_deletions')[0].args).toEqual({ slug: 'acme' });
  });

  it('reconnects from the verification banner and shows a failure under it', async () => {
    shell.fail('login', 'ouverture du navigateur: introuvable');
    await show();
    shell.emit('sync-status', status({ state: 'error', detail: 'Vérification 2FA requise', needs_2fa: true }));
    await settle();
    button(el(), 'Vérifier dans le navigateur').click();
    await settle();
    expect(texts(el(), '.reconnect-error')).toEqual(['ouverture du navigateur: introuvable']);

    shell.on('login', { email: null, name: null }).on('sync_now', null);
    button(el(), 'Vérifier dans le navigateur').click();
    await settle();
    expect(el().querySelector('.reconnect-error')).toBeNull();
    expect(shell.callsOf('sync_now')).toHaveLength(1);
  });

  it('toggles pause and shows a refusal in the closable banner', async () => {
    shell.on('set_paused', null);
    const p = await show();
    button(el(), 'Pause').click();
    await settle();
    expect(shell.callsOf('set_paused')[0].args).toEqual({ paused: true });
    expect(p.paused).toBe(true);

    shell.fail('set_paused', 'sqlite: disk I/O error');
    button(el(), 'Reprendre').click();
    await settle();
    expect(p.paused).toBe(true);
    expect(texts(el(), '.banner-text')).toEqual(['sqlite: disk I/O error']);
    // Assistive technology reads the alert's name from its text, not from the close button.
    const alert = el().querySelector<HTMLElement>('[role="alert"].banner-action')!;
    const label = document.getElementById(alert.getAttribute('aria-labelledby')!);
    expect(label?.textContent).toBe('sqlite: disk I/O error');
    expect(alert.contains(label)).toBe(true);
    // Found by its class and its label read: the happy-dom that runs on Node.js 18 matches no attribute
    // selector whose value holds an apostrophe.
    const close = alert.querySelector<HTMLButtonElement>('button.banner-close')!;
    expect(close.getAttribute('aria-label')).toBe("Fermer le message d'erreur");
    close.click();
    expect(el().querySelector('.banner-action')).toBeNull();
  });

  it('disables the pause button while an action runs', async () => {
    const answer = deferred<null>();
    shell.on('set_paused', () => answer.promise);
    await show();
    button(el(), 'Pause').click();
    await settle();
    expect(button(el(), 'Pause').disabled).toBe(true);
    answer.resolve(null);
    await settle();
    expect(button(el(), 'Reprendre').disabled).toBe(false);
  });

  it('reports an unreadable start-at-login setting', async () => {
    shell.fail('get_autostart', 'accès refusé (os error 13)');
    await show();
    expect(texts(el(), '.banner-text')).toEqual([
      'Impossible de lire le lancement au démarrage : accès refusé (os error 13)',
    ]);
  });

  it.each([
    [89, 'fill-ok', []],
    [90, 'fill-nearly', ["Stockage presque plein — pensez à libérer de l'espace."]],
    [100, 'fill-full', ['Stockage plein — les nouveaux fichiers ne seront plus téléversés.']],
  ])('draws the quota at %d%%', async (percent, fill, notes) => {
    shell.on('get_quota', { max_bytes: 10 * 1024 ** 3, percent, used_bytes: 1536 });
    await show();
    expect(texts(el(), '.quota-line span')).toEqual(['Stockage (personnel)', '1.5 Ko / 10.0 Go']);
    expect(el().querySelector('.quota-fill')!.classList.contains(fill)).toBe(true);
    expect(texts(el(), '.quota-note')).toEqual(notes);
  });

  it.each([
    ['answered', true],
    ['failed', false],
  ])('keeps the quota\'s room until its first answer (%s), so the tabs do not move under a click', async (_, answered) => {
    const quota = deferred<unknown>();
    shell.on('get_quota', () => quota.promise);
    await show();
    const tabs = el().querySelector('.tab-bar');
    const room = el().querySelector('.panel-header .quota');
    expect(room).not.toBeNull();
    expect(room!.getAttribute('aria-hidden')).toBe('true');

    if (answered) quota.resolve({ max_bytes: 10 * 1024 ** 3, percent: 10, used_bytes: 1536 });
    else quota.reject(new Error('hors ligne'));
    await settle();
    expect(el().querySelector('.tab-bar')).toBe(tabs);
    if (answered) {
      expect(el().querySelector('.panel-header .quota')).toBe(room);
      expect(room!.hasAttribute('aria-hidden')).toBe(false);
      expect(texts(el(), '.quota-line span')).toEqual(['Stockage (personnel)', '1.5 Ko / 10.0 Go']);
    } else {
      expect(el().querySelector('.quota')).toBeNull();
    }
  });

  it('lists the activity with its labels', async () => {
    shell.on('recent_activity', [
      { ts: 'n/a', action: 'blocked', rel_path: 'a/b.txt', direction: 'up', detail: 'nom réservé' },
      { ts: 'n/a', action: 'rename', rel_path: 'c.txt', direction: 'down', detail: '' },
    ]);
    await show();
    expect(texts(el(), '.activity-icon')).toEqual(['⚠️', '↓']);
    // The sign is drawn by the page, never by a font; its text stays, out of sight.
    const icons = el().querySelectorAll('.activity-icon');
    expect(icons[0].querySelector('svg.warning-sign')).not.toBeNull();
    expect(icons[0].querySelector('.glyph-text')!.textContent).toBe('⚠️');
    expect(icons[1].querySelector('svg')).toBeNull();
    expect(texts(el(), '.activity-meta')).toEqual(['Non synchronisé — nom réservé · n/a', 'Autre action · n/a']);
  });

  it('shows the empty activity line', async () => {
    await show();
    expect(texts(el(), '.activity-empty')).toEqual(["Aucune activité pour l'instant."]);
  });

  it('opens the first enabled space, and is disabled with its tooltip without one', async () => {
    shell.on('list_sync_contexts', [ACME, { ...PERSONAL, slug: 'perso2' }]).on('open_context_folder', null);
    await show();
    button(el(), 'Ouvrir le dossier').click();
    await settle();
    expect(shell.callsOf('open_context_folder')[0].args).toEqual({ slug: 'perso2' });

    panel!.destroy();
    shell.on('list_sync_contexts', [ACME]);
    await show();
    const open = button(el(), 'Ouvrir le dossier');
    expect(open.disabled).toBe(true);
    expect(open.title).toBe('Aucun espace actif — activez un espace dans les réglages');
  });

  it('stops following events once gone', async () => {
    const p = await show();
    p.destroy();
    shell.emit('sync-status', status({ state: 'error' }));
    await settle();
    expect(p.syncStatus).toBeNull();
  });
});
