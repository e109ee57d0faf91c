import { backend } from './backend';
import { errorText } from './bridge';
import { component, cx, h, patchChildren } from './dom';
import { activityLabel, formatAgo, formatSize, formatTimestamp, statusLabel } from './format';
import { LiveValue } from './live';
import { SettingsTab } from './settings-tab';
import type { ActivityEntry, AppStatus, Quota, SyncContext, SyncGuard, SyncProgress, SyncStatus } from './types';
import { WARNING_SIGN, warningSign } from './warning-sign';

export interface MainPanelProps {
  status: AppStatus;
  onLogout: () => Promise<void>;
}

export type Tab = 'activity' | 'settings';

export interface PanelView {
  shownState: string;
  progress: SyncProgress | null;
  statusLine: string;
  needsVerification: boolean;
  guard: SyncGuard | null;
  firstEnabled: SyncContext | null;
  lastSyncText: string | null;
  quotaWidth: number | null;
  quotaFull: boolean;
  quotaNearlyFull: boolean;
}

/** Everything the panel draws that follows from its state. */
export function derivePanelView(
  syncStatus: SyncStatus | null,
  paused: boolean,
  contexts: SyncContext[],
  quota: Quota | null,
  now: number,
): PanelView {
  const shownState = paused ? 'paused' : (syncStatus?.state ?? 'syncing');
  const progress = shownState === 'syncing' ? (syncStatus?.progress ?? null) : null;
  const statusLine =
    shownState === 'syncing' && progress && progress.total > 0
      ? `Synchronisation… (${progress.done} / ${progress.total})`
      : statusLabel(shownState);
  const lastSync = syncStatus?.last_sync ?? null;
  const percent = quota ? quota.percent : null;
  return {
    shownState,
    progress,
    statusLine,
    needsVerification: syncStatus?.needs_2fa ?? false,
    guard: shownState === 'signed_out' ? null : (syncStatus?.guard ?? null),
    firstEnabled: contexts.find((c) => c.enabled) ?? null,
    lastSyncText: shownState === 'idle' && lastSync ? formatAgo(lastSync, now) : null,
    quotaWidth: percent === null ? null : Math.max(0, Math.min(100, percent)),
    quotaFull: percent !== null && percent >= 100,
    quotaNearlyFull: percent !== null && percent >= 90,
  };
}

export function dotClass(shownState: string): string {
  switch (shownState) {
    case 'idle':
      return 'dot-idle';
    case 'syncing':
      return 'dot-syncing';
    case 'paused':
      return 'dot-paused';
    default:
      return 'dot-error';
  }
}

export function activityIcon(entry: ActivityEntry): string {
  if (entry.action === 'error' || entry.action === 'blocked') return WARNING_SIGN;
  return entry.direction === 'up' ? '↑' : '↓';
}

export class MainPanel {
  readonly el: HTMLElement = component(h('div', { class: 'panel' }));

  tab: Tab = 'activity';
  syncStatus: SyncStatus | null = null;
  quota: Quota | null = null;
  /** Until the first quota answer, its room is kept, so that the tabs below never move under a click. */
  quotaPending = true;
  activity: ActivityEntry[] = [];
  paused = false;
  autostart: boolean | null = null;
  contexts: SyncContext[] = [];
  now = Date.now();
  busy = false;
  actionError: string | null = null;
  reconnecting = false;
  reconnectError: string | null = null;

  private gone = false;
  private live: LiveValue<SyncStatus | null> | null = null;
  private timer: ReturnType<typeof setInterval> | null = null;
  private settings: SettingsTab | null = null;

  constructor(private props: MainPanelProps) {}

  mount(): void {
    this.live = new LiveValue<SyncStatus | null>(
      (callback) => backend.onSyncStatus(callback),
      () => backend.getSyncStatus(),
      {
        onEvent: (status) => {
          this.takeStatus(status);
          if (status && !status.progress) this.loadActivity();
          this.render();
        },
        onSnapshot: (status) => {
          if (status === null) return;
          this.takeStatus(status);
          this.render();
        },
        onError: () => {},
      },
    );
    this.loadQuota();
    this.loadActivity();
    backend.getPaused().then(
      (paused) => this.whileShown(() => (this.paused = paused)),
      () => {},
    );
    backend.getAutostart().then(
      (enabled) => this.whileShown(() => (this.autostart = enabled)),
      (error) =>
        this.whileShown(() => (this.actionError = `Impossible de lire le lancement au démarrage : ${errorText(error)}`)),
    );
    backend.listSyncContexts().then(
      (contexts) => this.whileShown(() => (this.contexts = contexts)),
      () => {},
    );
    this.timer = setInterval(() => {
      this.loadQuota();
      this.now = Date.now();
      this.render();
    }, 60_000);
    this.render();
  }

  destroy(): void {
    this.gone = true;
    this.live?.dispose();
    this.live = null;
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
    this.settings?.destroy();
    this.settings = null;
  }

  setStatus(status: AppStatus): void {
    this.props = { ...this.props, status };
    this.render();
  }

  private whileShown(change: () => void): void {
    if (this.gone) return;
    change();
    this.render();
  }

  private takeStatus(status: SyncStatus | null): void {
    this.syncStatus = status;
    this.paused = status?.state === 'paused';
  }

  private loadQuota(): void {
    backend.getQuota().then(
      (quota) =>
        this.whileShown(() => {
          this.quota = quota;
          this.quotaPending = false;
        }),
      () => this.whileShown(() => (this.quotaPending = false)),
    );
  }

  private loadActivity(): void {
    backend.recentActivity().then(
      (activity) => this.whileShown(() => (this.activity = activity)),
      () => {},
    );
  }

  /** Runs one user action: busy meanwhile, its failure in the header banner after the rollback. */
  readonly runAction = async (action: () => Promise<void>, rollback?: () => void): Promise<void> => {
    this.busy = true;
    this.actionError = null;
    this.render();
    try {
      await action();
    } catch (error) {
      rollback?.();
      this.actionError = errorText(error);
    } finally {
      this.busy = false;
      this.render();
    }
  };

  togglePause(): Promise<void> {
    return this.runAction(async () => {
      const next = !this.paused;
      await backend.setPaused(next);
      this.paused = next;
    });
  }

  restoreFromServer(slug: string | null): Promise<void> {
    return this.runAction(async () => {
      await backend.resyncContext(slug);
      this.syncStatus = null;
      backend.syncNow().catch(() => {});
    });
  }

  reviewDeletions(slug: string | null): Promise<void> {
    return this.runAction(async () => {
      await backend.confirmDeletions(slug);
    });
  }

  async reconnect(): Promise<void> {
    this.reconnecting = true;
    this.reconnectError = null;
    this.render();
    try {
      await backend.login();
      this.syncStatus = null;
      await backend.syncNow();
    } catch (error) {
      this.reconnectError = errorText(error);
    } finally {
      this.reconnecting = false;
      this.render();
    }
  }

  readonly saveContexts = (next: SyncContext[]): Promise<void> => {
    const previous = this.contexts;
    this.contexts = next;
    return this.runAction(
      async () => {
        await backend.saveSyncContexts(next);
      },
      () => {
        this.contexts = previous;
        backend.listSyncContexts().then(
          (contexts) => this.whileShown(() => (this.contexts = contexts)),
          () => {},
        );
      },
    );
  };

  readonly toggleContext = (slug: string | null): Promise<void> =>
    this.saveContexts(this.contexts.map((c) => (c.slug === slug ? { ...c, enabled: !c.enabled } : c)));

  readonly changeContextFolder = (slug: string | null): Promise<void> =>
    this.runAction(async () => {
      const path = await backend.chooseContextFolder(slug);
      if (path === null) return;
      this.contexts = this.contexts.map((c) => (c.slug === slug ? { ...c, root_path: path } : c));
    });

  readonly setAutostart = (value: boolean | null): void => {
    this.autostart = value;
    this.render();
  };

  selectTab(tab: Tab): void {
    this.tab = tab;
    if (tab !== 'settings' && this.settings) {
      this.settings.destroy();
      this.settings = null;
    }
    this.render();
  }

  render(): void {
    if (this.gone) return;
    const view = derivePanelView(this.syncStatus, this.paused, this.contexts, this.quota, this.now);
    patchChildren(this.el, this.renderHeader(view), this.renderTabBar(view), this.renderContent());
  }

  private renderHeader(view: PanelView): HTMLElement {
    const email = this.props.status.user_email ?? '';
    const current = view.progress?.current;
    return h(
      'header',
      { class: 'panel-header' },
      h(
        'div',
        { class: 'header-row' },
        h(
          'div',
          { class: 'status-block' },
          h('span', {
            class: cx('status-dot', dotClass(view.shownState)),
            role: 'img',
            'aria-label': `Indicateur d'état : ${view.statusLine}`,
            title: view.statusLine,
          }),
          h(
            'div',
            { class: 'status-text' },
            h('div', { class: 'status-line' }, view.statusLine),
            current
              ? h('div', { class: 'status-current one-line', title: current }, current)
              : h(
                  'div',
                  { class: 'status-sub' },
                  email,
                  view.lastSyncText !== null ? ` · Dernière synchro ${view.lastSyncText}` : null,
                ),
          ),
        ),
        h(
          'div',
          { class: 'header-buttons' },
          h(
            'button',
            {
              class: 'small-button',
              title: 'Synchroniser maintenant',
              'aria-label': 'Synchroniser maintenant',
              onclick: () => void backend.syncNow().catch(() => {}),
            },
            '↻',
          ),
          h(
            'button',
            { class: 'small-button', disabled: this.busy, onclick: () => void this.togglePause() },
            this.paused ? 'Reprendre' : 'Pause',
          ),
        ),
      ),
      this.renderBanners(view),
      this.renderQuota(view),
    );
  }

  private renderBanners(view: PanelView): HTMLElement[] {
    const banners: HTMLElement[] = [];
    if (this.actionError !== null) {
      banners.push(
        h(
          'div',
          // The alert is named by its text, so that a screen reader announces the message and
          // not only the close button inside it.
          {
            class: 'banner banner-red banner-action',
            role: 'alert',
            'aria-labelledby': 'action-error-text',
          },
          h('span', { class: 'banner-text', id: 'action-error-text' }, this.actionError),
          h(
            'button',
            {
              class: 'banner-close',
              'aria-label': "Fermer le message d'erreur",
              onclick: () => {
                this.actionError = null;
                this.render();
              },
            },
            '✕',
          ),
        ),
      );
    }
    const reconnectError =
      this.reconnectError !== null ? h('div', { class: 'reconnect-error' }, this.reconnectError) : null;
    if (view.shownState === 'signed_out') {
      banners.push(
        h(
          'div',
          { class: 'banner banner-red banner-session' },
          h('div', null, 'Votre session a expiré — reconnectez-vous pour reprendre la synchronisation.'),
          h(
            'button',
            { class: 'banner-button red-solid', disabled: this.reconnecting, onclick: () => void this.reconnect() },
            this.reconnecting ? 'Ouverture du navigateur…' : 'Se reconnecter',
          ),
          reconnectError,
        ),
      );
    }
    const guard = view.guard;
    if (guard) {
      banners.push(
        h(
          'div',
          { class: 'banner banner-red banner-guard' },
          h('div', { class: 'semibold' }, `Synchronisation suspendue par sécurité — ${guard.name}`),
          h('div', null, guard.message),
          h(
            'div',
            { class: 'guard-explain' },
            "Si le dossier est de retour (ou que vous voulez repartir sur cette base), resynchronisez : les fichiers identiques déjà sur place sont conservés, le reste est re-téléchargé du serveur. Rien n'est supprimé du serveur.",
          ),
          h(
            'div',
            { class: 'guard-buttons' },
            h(
              'button',
              {
                class: 'banner-button red-solid',
                disabled: this.busy,
                onclick: () => void this.restoreFromServer(guard.slug),
              },
              'Restaurer depuis le serveur',
            ),
            h(
              'button',
              {
                class: 'banner-button red-outline',
                disabled: this.busy,
                onclick: () => void this.reviewDeletions(guard.slug),
              },
              'Examiner les suppressions…',
            ),
          ),
        ),
      );
    }
    const detail = this.syncStatus?.detail;
    if (detail && view.shownState !== 'signed_out') {
      banners.push(
        h(
          'div',
          { class: 'banner banner-amber banner-detail' },
          h('div', null, detail),
          view.needsVerification
            ? h(
                'button',
                {
                  class: 'banner-button amber-solid',
                  disabled: this.reconnecting,
                  onclick: () => void this.reconnect(),
                },
                this.reconnecting ? 'Ouverture du navigateur…' : 'Vérifier dans le navigateur',
              )
            : null,
          view.needsVerification ? reconnectError : null,
        ),
      );
    }
    return banners;
  }

  private renderQuota(view: PanelView): HTMLElement | null {
    const quota = this.quota;
    if (!quota && this.quotaPending) {
      return h(
        'div',
        { class: 'quota quota-pending', 'aria-hidden': 'true' },
        h('div', { class: 'quota-line' }, h('span', null, '\u00a0')),
        h('div', { class: 'quota-track' }),
      );
    }
    if (!quota || view.quotaWidth === null) return null;
    const fillClass = view.quotaFull ? 'fill-full' : view.quotaNearlyFull ? 'fill-nearly' : 'fill-ok';
    return h(
      'div',
      { class: 'quota' },
      h(
        'div',
        { class: 'quota-line' },
        h('span', null, 'Stockage (personnel)'),
        h('span', null, `${formatSize(quota.used_bytes)} / ${formatSize(quota.max_bytes)}`),
      ),
      h('div', { class: 'quota-track' }, h('div', { class: cx('quota-fill', fillClass), width: `${view.quotaWidth}%` })),
      view.quotaFull
        ? h('div', { class: 'quota-note full' }, 'Stockage plein — les nouveaux fichiers ne seront plus téléversés.')
        : view.quotaNearlyFull
          ? h('div', { class: 'quota-note nearly' }, "Stockage presque plein — pensez à libérer de l'espace.")
          : null,
    );
  }

  private renderTabBar(view: PanelView): HTMLElement {
    const tabButton = (tab: Tab, label: string) =>
      h(
        'button',
        {
          class: cx('tab', this.tab === tab && 'selected'),
          role: 'tab',
          'aria-selected': this.tab === tab ? 'true' : 'false',
          onclick: () => this.selectTab(tab),
        },
        label,
      );
    const first = view.firstEnabled;
    return h(
      'nav',
      { class: 'tab-bar', role: 'tablist' },
      tabButton('activity', 'Activité'),
      tabButton('settings', 'Réglages'),
      h(
        'button',
        {
          class: 'link-button open-folder',
          disabled: first === null,
          title: first === null ? 'Aucun espace actif — activez un espace dans les réglages' : undefined,
          onclick: () => {
            if (first) void backend.openContextFolder(first.slug).catch(() => {});
          },
        },
        'Ouvrir le dossier',
      ),
    );
  }

  private renderContent(): HTMLElement {
    if (this.tab === 'settings') {
      const props = {
        status: this.props.status,
        contexts: this.contexts,
        busy: this.busy,
        runAction: this.runAction,
        autostart: this.autostart,
        setAutostart: this.setAutostart,
        saveContexts: this.saveContexts,
        toggleContext: this.toggleContext,
        changeContextFolder: this.changeContextFolder,
        onLogout: this.props.onLogout,
      };
      if (!this.settings) {
        this.settings = new SettingsTab(props);
        this.settings.mount();
      } else {
        this.settings.update(props);
      }
      return h('div', { class: 'content' }, this.settings.el);
    }
    return h('div', { class: 'content' }, this.renderActivity());
  }

  private renderActivity(): HTMLElement {
    if (this.activity.length === 0) {
      return h('div', { class: 'activity-empty' }, "Aucune activité pour l'instant.");
    }
    return h(
      'ul',
      { class: 'activity-list' },
      this.activity.map((entry) => {
        const icon = activityIcon(entry);
        return h(
          'li',
          { class: 'activity-row' },
          h('span', { class: 'activity-icon', 'aria-hidden': 'true' }, icon === WARNING_SIGN ? warningSign() : icon),
          h(
            'div',
            { class: 'activity-text' },
            h('div', { class: 'activity-path one-line' }, entry.rel_path),
            h(
              'div',
              { class: 'activity-meta' },
              activityLabel(entry.action),
              entry.detail ? ` — ${entry.detail}` : '',
              ' · ',
              formatTimestamp(entry.ts),
            ),
          ),
        );
      }),
    );
  }
}
