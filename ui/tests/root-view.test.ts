import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { RootView, targetView } from '../src/root-view';
import type { AppStatus } from '../src/types';
import { FakeShell, button, deferred, settle, texts } from './fake-bridge';
import { ACME, PERSONAL, appStatus, panelDefaults } from './helpers';

let shell: FakeShell;
let root: HTMLElement;
let view: RootView | null;

beforeEach(() => {
  shell = panelDefaults(new FakeShell());
  document.body.innerHTML = '<div id="root"></div>';
  root = document.getElementById('root')!;
  view = null;
});

afterEach(() => {
  view?.destroy();
});

async function show(): Promise<RootView> {
  view = new RootView(root);
  view.mount();
  await settle();
  return view;
}

const shownText = () => root.textContent ?? '';

// The notices come from the program; these stand for whatever it says.
const WAITING = { title: 'Actif ailleurs.', note: 'Quittez-le là-bas.' };
const WAIT_FAILED = { title: 'Relais impossible.', note: 'Nouvel essai bientôt.' };

describe('target view', () => {
  it.each([
    [{ other_session: WAITING, resume_pending: true }, 'other-session'],
    [{ other_session: WAITING, signed_in: true, onboarding_done: true }, 'other-session'],
    [{ resume_pending: true, signed_in: true, onboarding_done: true }, 'loading'],
    [{ signed_in: true, onboarding_done: true }, 'done'],
    [{ signed_in: true }, 'contexts'],
    [{ onboarding_done: true }, 'login'],
    [{}, 'login'],
  ])('%j gives %s', (overrides, target) => {
    expect(targetView(appStatus(overrides))).toBe(target);
  });
});

describe('RootView', () => {
  it('waits while the session is being restored, then follows the announced change', async () => {
    shell.on('get_app_status', appStatus({ resume_pending: true }));
    const v = await show();
    expect(v.view).toBe('loading');
    expect(shownText()).toContain('Vérification de la session…');
    expect(shownText()).toContain('Vos fichiers, chez vous, partout.');

    shell.on('get_app_status', appStatus());
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('login');
    expect(texts(root, 'button')).toEqual(['Se connecter à Zorvik']);
    expect(shownText()).toContain(
      "La connexion s'ouvre dans votre navigateur — votre mot de passe n'est jamais saisi ici.",
    );
  });

  it('says what the program says while another session runs it, offers nothing to do, then takes over when told', async () => {
    shell.on('get_app_status', appStatus({ other_session: WAITING, resume_pending: true }));
    const v = await show();
    expect(v.view).toBe('other-session');
    expect(texts(root, '.screen-other-session p')).toEqual([WAITING.title, WAITING.note]);
    expect(root.querySelectorAll('button')).toHaveLength(0);

    // The wait failed, then waits again: the screen follows the program's notice.
    for (const notice of [WAIT_FAILED, WAITING]) {
      shell.on('get_app_status', appStatus({ other_session: notice, resume_pending: true }));
      shell.emit('app://status-changed');
      await settle();
      expect(v.view).toBe('other-session');
      expect(texts(root, '.screen-other-session p')).toEqual([notice.title, notice.note]);
    }

    // The other session ended: this one restores the session, then shows the main panel.
    shell.on('get_app_status', appStatus({ resume_pending: true }));
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('loading');
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true }));
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('done');
    expect(root.querySelector('.screen-other-session')).toBeNull();
  });

  it('refreshes once more when the listener is confirmed and on a return to the window', async () => {
    shell.on('get_app_status', appStatus());
    await show();
    expect(shell.callsOf('get_app_status')).toHaveLength(2);
    Object.defineProperty(document, 'visibilityState', { value: 'visible', configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
    await settle();
    expect(shell.callsOf('get_app_status')).toHaveLength(3);
  });

  it('follows the latest of two refreshes whose answers come in reverse order', async () => {
    const answers = [deferred<AppStatus>(), deferred<AppStatus>(), deferred<AppStatus>()];
    let next = 0;
    shell.on('get_app_status', () => answers[next++].promise);
    const v = new RootView(root);
    view = v;
    v.mount(); // first refresh, then a second one once the listener is confirmed
    await settle();
    expect(next).toBe(2);
    answers[1].resolve(appStatus({ signed_in: true, onboarding_done: true }));
    await settle();
    answers[0].resolve(appStatus());
    await settle();
    expect(v.view).toBe('done');
  });

  it('shows a failed status read in the red box on the sign-in screen, also over the main panel', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true }));
    const v = await show();
    expect(v.view).toBe('done');
    expect(root.querySelector('.panel')).not.toBeNull();
    shell.fail('get_app_status', 'erreur réseau: délai dépassé');
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('login');
    expect(texts(root, '.error-box')).toEqual(['erreur réseau: délai dépassé']);
  });

  it('signs in and always ends on the choice of spaces', async () => {
    shell.on('get_app_status', appStatus());
    const sign = deferred<unknown>();
    shell.on('login', () => sign.promise);
    const v = await show();
    button(root, 'Se connecter à Zorvik').click();
    await settle();
    const busyButton = button(root, 'Connexion en cours… (voir le navigateur)');
    expect(busyButton.disabled).toBe(true);
    sign.resolve({ email: 'a@b.c', name: 'A' });
    await settle();
    expect(v.view).toBe('contexts');
    expect(shownText()).toContain('Choisissez les espaces à synchroniser — chacun aura son propre dossier.');
    expect(texts(root, '.choice-name')).toEqual(['Personnel', 'Acme']);
  });

  it('keeps the sign-in screen with the error when sign-in fails', async () => {
    shell.on('get_app_status', appStatus()).fail('login', 'délai de connexion dépassé');
    const v = await show();
    button(root, 'Se connecter à Zorvik').click();
    await settle();
    expect(v.view).toBe('login');
    expect(texts(root, '.error-box')).toEqual(['délai de connexion dépassé']);
    expect(button(root, 'Se connecter à Zorvik').disabled).toBe(false);
  });

  const LOCKED =
    'Le trousseau du système est verrouillé : la session enregistrée ne peut pas y être lue. Déverrouillez-le ' +
    'avec son mot de passe (celui de votre session, en général), puis reconnectez-vous.';
  it.each([
    ['a restore refused by a locked keyring', { state: 'error', detail: LOCKED }, [LOCKED]],
    ['an expired session', { state: 'signed_out', detail: 'Session expirée — reconnectez-vous.' }, ['Session expirée — reconnectez-vous.']],
    ['a sign-out', { state: 'signed_out', detail: null }, []],
    ['no status yet', null, []],
    ['a status that is no reason', { state: 'idle', detail: 'ancien détail' }, []],
  ])('says on the sign-in screen why nobody is signed in: %s', async (_, sync, boxes) => {
    shell
      .on('get_app_status', appStatus())
      .on('get_sync_status', sync && { last_sync: null, progress: null, guard: null, needs_2fa: false, ...sync });
    const v = await show();
    expect(v.view).toBe('login');
    expect(texts(root, '.error-box')).toEqual(boxes);
    expect(texts(root, 'button')).toEqual(['Se connecter à Zorvik']);
  });

  it('shows a failed sign-in in place of the reason it was needed', async () => {
    shell
      .on('get_app_status', appStatus())
      .on('get_sync_status', { state: 'error', detail: LOCKED, last_sync: null, progress: null, guard: null, needs_2fa: false })
      .fail('login', 'délai de connexion dépassé');
    await show();
    button(root, 'Se connecter à Zorvik').click();
    await settle();
    expect(texts(root, '.error-box')).toEqual(['délai de connexion dépassé']);
  });

  it('keeps the choice screen and the ticks across refreshes', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true }));
    const v = await show();
    expect(v.view).toBe('contexts');
    const acmeBox = root.querySelector<HTMLInputElement>('[data-key="t:acme"] input')!;
    acmeBox.click();
    expect(v.choices.map((c) => c.enabled)).toEqual([true, true]);
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true, user_email: 'x@y.z' }));
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('contexts');
    expect(v.appStatus?.user_email).toBe('x@y.z');
    expect(v.choices.map((c) => c.enabled)).toEqual([true, true]);
  });

  it('shows the folder of enabled spaces only and keeps it when the picker is cancelled', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true })).on('choose_context_folder', null);
    const v = await show();
    expect(texts(root, '.path')).toEqual([PERSONAL.root_path]);
    button(root, 'Modifier…').click();
    await settle();
    expect(shell.callsOf('choose_context_folder')[0].args).toEqual({ slug: null });
    expect(v.choices[0].root_path).toBe(PERSONAL.root_path);

    shell.on('choose_context_folder', '/data/Zorvik');
    button(root, 'Modifier…').click();
    await settle();
    expect(texts(root, '.path')).toEqual(['/data/Zorvik']);
  });

  it('disables "Terminer" with no enabled space or an empty list', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true })).on('list_sync_contexts', [ACME]);
    const v = await show();
    expect(button(root, 'Terminer').disabled).toBe(true);
    root.querySelector<HTMLInputElement>('[data-key="t:acme"] input')!.click();
    expect(button(root, 'Terminer').disabled).toBe(false);
    v.choices = [];
    v.render();
    expect(button(root, 'Terminer').disabled).toBe(true);
  });

  it('"Terminer" saves, completes onboarding and shows the main panel', async () => {
    shell
      .on('get_app_status', appStatus({ signed_in: true }))
      .on('save_sync_contexts', null)
      .on('complete_onboarding', null);
    const v = await show();
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true, user_email: 'a@b.c' }));
    button(root, 'Terminer').click();
    await settle();
    expect(shell.callsOf('save_sync_contexts')[0].args).toEqual({
      contexts: [
        { slug: null, enabled: true },
        { slug: 'acme', enabled: false },
      ],
    });
    const order = shell.calls.map((c) => c.command);
    expect(order.indexOf('complete_onboarding')).toBeGreaterThan(order.indexOf('save_sync_contexts'));
    expect(v.view).toBe('done');
    expect(root.querySelector('.panel')?.textContent).toContain('a@b.c');
  });

  it('a failed "Terminer" step stays on the choice screen with its text', async () => {
    shell
      .on('get_app_status', appStatus({ signed_in: true }))
      .on('save_sync_contexts', null)
      .fail('complete_onboarding', 'db verrouillée');
    const v = await show();
    button(root, 'Terminer').click();
    await settle();
    expect(v.view).toBe('contexts');
    expect(texts(root, '.error-box')).toEqual(['db verrouillée']);
  });

  it.each([
    ['a notice', 'Déconnecté localement ; la révocation a échoué.', ['Déconnecté localement ; la révocation a échoué.']],
    ['null', null, []],
  ])('sign-out answering %s shows the sign-in screen', async (_name, answer, boxes) => {
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true })).on('logout', answer);
    const v = await show();
    await v.logout();
    expect(v.view).toBe('login');
    expect(texts(root, '.error-box')).toEqual(boxes);
  });

  it('a failed sign-out keeps the panel and shows its text once the page leaves it', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true })).fail('logout', 'non connecté');
    const v = await show();
    await v.logout();
    expect(v.view).toBe('done');
    expect(root.querySelector('.error-box')).toBeNull();
    shell.on('get_app_status', appStatus());
    shell.emit('app://status-changed');
    await settle();
    expect(texts(root, '.error-box')).toEqual(['non connecté']);
  });

  it('a session expiry while the panel is shown brings back the sign-in screen', async () => {
    shell.on('get_app_status', appStatus({ signed_in: true, onboarding_done: true }));
    const v = await show();
    shell.on('get_app_status', appStatus({ onboarding_done: true }));
    shell.emit('app://status-changed');
    await settle();
    expect(v.view).toBe('login');
    expect(root.querySelector('.panel')).toBeNull();
  });

  it('drops answers that arrive after it has gone', async () => {
    const answer = deferred<AppStatus>();
    shell.on('get_app_status', () => answer.promise);
    const v = await show();
    v.destroy();
    root.innerHTML = 'vide';
    answer.resolve(appStatus({ signed_in: true, onboarding_done: true }));
    await settle();
    expect(root.innerHTML).toBe('vide');
  });
});
