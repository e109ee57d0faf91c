import { backend } from './backend';
import { contextKey } from './contexts';
import { errorText } from './bridge';
import { cx, h, patchChildren } from './dom';
import { MainPanel } from './main-panel';
import { pathLabel } from './path-label';
import type { AppStatus, SyncContext, SyncStatus } from './types';
import logoUrl from './assets/128x128@2x.png';

export type View = 'loading' | 'login' | 'contexts' | 'done' | 'other-session';

/** The views that a refresh may replace; the choice of spaces is never replaced. */
export const REFRESHABLE_VIEWS: ReadonlySet<View> = new Set<View>(['loading', 'login', 'done', 'other-session']);

export function targetView(status: AppStatus): View {
  if (status.other_session) return 'other-session';
  if (status.resume_pending) return 'loading';
  if (status.signed_in) return status.onboarding_done ? 'done' : 'contexts';
  return 'login';
}

export class RootView {
  view: View = 'loading';
  appStatus: AppStatus | null = null;
  error: string | null = null;
  /** Why nobody is signed in, when the program said so (a restore that failed, an expired session). */
  signedOutReason: string | null = null;
  busy = false;
  choices: SyncContext[] = [];

  private counter = 0;
  private gone = false;
  private unlisten: (() => void) | null = null;
  private panel: MainPanel | null = null;
  private readonly onVisibility = () => {
    if (document.visibilityState === 'visible') void this.refresh();
  };

  constructor(private readonly root: HTMLElement) {}

  mount(): void {
    this.render();
    void this.refresh();
    backend
      .onStatusChanged(() => {
        if (!this.gone) void this.refresh();
      })
      .then(
        (unlisten) => {
          if (this.gone) {
            unlisten();
            return;
          }
          this.unlisten = unlisten;
          // A change between the first refresh and the subscription is not lost.
          void this.refresh();
        },
        (error) => {
          if (this.gone) return;
          this.error = errorText(error);
          this.render();
        },
      );
    document.addEventListener('visibilitychange', this.onVisibility);
  }

  destroy(): void {
    this.gone = true;
    this.unlisten?.();
    this.unlisten = null;
    document.removeEventListener('visibilitychange', this.onVisibility);
    this.panel?.destroy();
    this.panel = null;
  }

  async refresh(): Promise<void> {
    const n = ++this.counter;
    let status: AppStatus;
    try {
      status = await backend.getAppStatus();
    } catch (error) {
      if (this.gone) return;
      this.error = errorText(error);
      this.view = 'login';
      this.render();
      return;
    }
    if (this.gone || n !== this.counter) return;
    this.appStatus = status;
    if (!REFRESHABLE_VIEWS.has(this.view)) {
      this.render();
      return;
    }
    const target = targetView(status);
    if (target === 'login') {
      let sync: SyncStatus | null = null;
      try {
        sync = await backend.getSyncStatus();
      } catch {
        sync = null;
      }
      if (this.gone || n !== this.counter) return;
      this.signedOutReason = sync && (sync.state === 'error' || sync.state === 'signed_out') ? sync.detail : null;
    }
    if (target === 'contexts') {
      let list: SyncContext[] | null = null;
      try {
        list = await backend.listSyncContexts();
      } catch {
        list = null;
      }
      if (this.gone || n !== this.counter || this.view === 'contexts') return;
      if (list) this.choices = list;
    }
    if (REFRESHABLE_VIEWS.has(this.view)) this.view = target;
    this.render();
  }

  /** One user step: busy while it runs, its failure text in the error box. */
  private async step(work: () => Promise<void>): Promise<void> {
    this.busy = true;
    this.error = null;
    this.render();
    try {
      await work();
    } catch (error) {
      this.error = errorText(error);
    } finally {
      this.busy = false;
      if (!this.gone) this.render();
    }
  }

  signIn(): Promise<void> {
    return this.step(async () => {
      await backend.login();
      this.choices = await backend.listSyncContexts();
      this.view = 'contexts';
    });
  }

  toggleChoice(key: string): void {
    this.choices = this.choices.map((c) => (contextKey(c) === key ? { ...c, enabled: !c.enabled } : c));
    this.render();
  }

  changeChoiceFolder(slug: string | null): Promise<void> {
    return this.step(async () => {
      const path = await backend.chooseContextFolder(slug);
      if (path === null) return;
      this.choices = this.choices.map((c) => (c.slug === slug ? { ...c, root_path: path } : c));
    });
  }

  canFinish(): boolean {
    return !this.busy && this.choices.some((c) => c.enabled);
  }

  finish(): Promise<void> {
    return this.step(async () => {
      await backend.saveSyncContexts(this.choices);
      await backend.completeOnboarding();
      this.appStatus = await backend.getAppStatus();
      this.view = 'done';
    });
  }

  readonly logout = (): Promise<void> =>
    this.step(async () => {
      const answer = await backend.logout();
      this.view = 'login';
      if (typeof answer === 'string') this.error = answer;
    });

  render(): void {
    if (this.gone) return;
    if (this.view === 'done' && this.appStatus) {
      if (!this.panel) {
        this.panel = new MainPanel({ status: this.appStatus, onLogout: this.logout });
        patchChildren(this.root, this.panel.el);
        this.panel.mount();
      } else {
        this.panel.setStatus(this.appStatus);
        if (this.panel.el.parentNode !== this.root) patchChildren(this.root, this.panel.el);
      }
      return;
    }
    if (this.panel) {
      this.panel.destroy();
      this.panel = null;
    }
    patchChildren(this.root, this.renderFrame());
  }

  private renderFrame(): HTMLElement {
    return h(
      'div',
      { class: 'frame' },
      h(
        'header',
        { class: 'frame-header' },
        h('img', { class: 'logo', src: logoUrl, alt: '' }),
        h('h1', { class: 'title' }, 'Zorvik Fichiers'),
        h('p', { class: 'tagline' }, 'Vos fichiers, chez vous, partout.'),
      ),
      this.error !== null ? h('div', { class: 'error-box', role: 'alert' }, this.error) : null,
      this.error === null && this.view === 'login' && this.signedOutReason
        ? h('div', { class: 'error-box', role: 'alert' }, this.signedOutReason)
        : null,
      this.renderScreen(),
    );
  }

  private renderScreen(): HTMLElement {
    switch (this.view) {
      case 'login':
        return h(
          'div',
          { class: 'screen-login' },
          h(
            'button',
            { class: 'primary-button', disabled: this.busy, onclick: () => void this.signIn() },
            this.busy ? 'Connexion en cours… (voir le navigateur)' : 'Se connecter à Zorvik',
          ),
          h(
            'p',
            { class: 'login-note' },
            "La connexion s'ouvre dans votre navigateur — votre mot de passe n'est jamais saisi ici.",
          ),
        );
      case 'contexts':
        return h(
          'div',
          { class: 'screen-contexts' },
          h('p', { class: 'contexts-intro' }, 'Choisissez les espaces à synchroniser — chacun aura son propre dossier.'),
          h('div', { class: 'choice-list' }, this.choices.map((c) => this.renderChoice(c))),
          h(
            'button',
            { class: 'primary-button', disabled: !this.canFinish(), onclick: () => void this.finish() },
            'Terminer',
          ),
        );
      case 'other-session': {
        const notice = this.appStatus?.other_session;
        return h(
          'div',
          { class: 'screen-other-session', role: 'status' },
          h('p', { class: 'other-session-title' }, notice?.title ?? ''),
          h('p', { class: 'other-session-note' }, notice?.note ?? ''),
        );
      }
      default:
        return h('p', { class: 'loading-text' }, 'Vérification de la session…');
    }
  }

  private renderChoice(ctx: SyncContext): HTMLElement {
    const key = contextKey(ctx);
    return h(
      'div',
      { class: cx('choice-card', ctx.enabled && 'enabled'), 'data-key': key },
      h(
        'label',
        { class: 'choice-label' },
        h('input', { type: 'checkbox', checked: ctx.enabled, onchange: () => this.toggleChoice(key) }),
        h('span', { class: 'choice-name' }, ctx.name),
      ),
      ctx.enabled
        ? h(
            'div',
            { class: 'choice-folder' },
            pathLabel(ctx.root_path),
            h(
              'button',
              { class: 'link-button', disabled: this.busy, onclick: () => void this.changeChoiceFolder(ctx.slug) },
              'Modifier…',
            ),
          )
        : null,
    );
  }
}
