import { backend, confirmDialog } from './backend';
import { errorText } from './bridge';
import { component, cx, h, patchChildren } from './dom';
import { LiveValue } from './live';
import { contextKey } from './contexts';
import { pathLabel } from './path-label';
import type { AppStatus, RootFolder, SyncContext, UpdateStatus } from './types';

export interface SettingsProps {
  status: AppStatus;
  contexts: SyncContext[];
  busy: boolean;
  runAction: (action: () => Promise<void>, rollback?: () => void) => Promise<void>;
  autostart: boolean | null;
  setAutostart: (value: boolean | null) => void;
  saveContexts: (next: SyncContext[]) => Promise<void>;
  toggleContext: (slug: string | null) => Promise<void>;
  changeContextFolder: (slug: string | null) => Promise<void>;
  onLogout: () => Promise<void>;
}

const UPDATE_FAILED = 'Impossible de terminer la mise à jour. Réessayez plus tard.';

export function excludedIds(folders: RootFolder[]): string[] {
  return folders.filter((f) => f.excluded).map((f) => f.id);
}

export class SpaceCard {
  readonly el: HTMLElement = component(h('div'));
  rootFolders: RootFolder[] | null = null;
  folderError: string | null = null;
  foldersOpen = false;
  private gone = false;

  constructor(
    private ctx: SyncContext,
    private readonly onToggle: () => void,
    private readonly onChangeFolder: () => void,
  ) {
    this.render();
  }

  update(ctx: SyncContext): void {
    this.ctx = ctx;
    this.render();
  }

  destroy(): void {
    this.gone = true;
  }

  toggleFolderList(): void {
    this.foldersOpen = !this.foldersOpen;
    this.render();
    if (this.foldersOpen && this.rootFolders === null) void this.loadRootFolders();
  }

  async loadRootFolders(): Promise<void> {
    this.folderError = null;
    this.render();
    try {
      const folders = await backend.listRootFolders(this.ctx.slug);
      if (this.gone) return;
      this.rootFolders = folders;
    } catch (error) {
      if (this.gone) return;
      this.folderError = errorText(error);
    }
    this.render();
  }

  async toggleRootFolder(id: string): Promise<void> {
    if (this.rootFolders === null) return;
    const previous = this.rootFolders;
    const next = previous.map((f) => (f.id === id ? { ...f, excluded: !f.excluded } : f));
    this.rootFolders = next;
    this.folderError = null;
    this.render();
    try {
      await backend.setSelectiveSync(this.ctx.slug, excludedIds(next));
    } catch (error) {
      if (this.gone) return;
      this.rootFolders = previous;
      this.folderError = errorText(error);
      this.render();
    }
  }

  async confirmResync(): Promise<void> {
    const name = this.ctx.name;
    const slug = this.ctx.slug;
    let confirmed = false;
    try {
      confirmed = await confirmDialog(
        "L'espace repart d'un inventaire complet : les fichiers identiques sont conservés, le reste est re-téléchargé du serveur.",
        { title: `Resynchroniser « ${name} » ?`, kind: 'warning', okLabel: 'Resynchroniser', cancelLabel: 'Annuler' },
      );
    } catch {
      return;
    }
    if (confirmed) await backend.resyncContext(slug).catch(() => {});
  }

  render(): void {
    const ctx = this.ctx;
    patchChildren(
      this.el,
      h(
        'div',
        { class: cx('space-card', ctx.enabled ? 'enabled' : 'disabled'), 'data-key': contextKey(ctx) },
        h(
          'div',
          { class: 'card-row first' },
          h(
            'label',
            { class: 'card-label' },
            h('input', { type: 'checkbox', checked: ctx.enabled, onchange: () => this.onToggle() }),
            h('span', null, ctx.name),
          ),
          ctx.enabled
            ? h(
                'button',
                { class: 'link-button no-shrink', onclick: () => void backend.openContextFolder(ctx.slug).catch(() => {}) },
                'Ouvrir',
              )
            : null,
        ),
        ctx.enabled ? this.renderEnabledRows(ctx) : null,
      ),
    );
  }

  private renderEnabledRows(ctx: SyncContext): HTMLElement[] {
    const rows: HTMLElement[] = [
      h(
        'div',
        { class: 'card-row indented' },
        pathLabel(ctx.root_path),
        h('button', { class: 'link-button no-shrink', onclick: () => this.onChangeFolder() }, 'Modifier…'),
      ),
      h(
        'div',
        { class: 'card-row indented actions' },
        h(
          'button',
          {
            class: 'muted-button folder-toggle',
            'aria-expanded': this.foldersOpen ? 'true' : 'false',
            onclick: () => this.toggleFolderList(),
          },
          `${this.foldersOpen ? '▾' : '▸'} Dossiers synchronisés`,
        ),
        h(
          'button',
          {
            class: 'muted-button resync',
            title: "Repartir d'un inventaire complet (après un dossier déplacé/perdu)",
            'aria-label': `Resynchroniser l'espace ${ctx.name}`,
            onclick: () => void this.confirmResync(),
          },
          '⟳ Resynchroniser',
        ),
      ),
    ];
    if (this.foldersOpen) rows.push(this.renderFolderBlock());
    return rows;
  }

  private renderFolderBlock(): HTMLElement {
    let body: Node | Node[];
    if (this.folderError !== null) {
      body = [
        h('div', { class: 'folder-error' }, `Impossible de charger les dossiers : ${this.folderError}`),
        h('button', { class: 'link-button retry', onclick: () => void this.loadRootFolders() }, 'Réessayer'),
      ];
    } else if (this.rootFolders === null) {
      body = h('div', { class: 'small-muted' }, 'Chargement…');
    } else if (this.rootFolders.length === 0) {
      body = h('div', { class: 'small-muted' }, 'Aucun dossier racine.');
    } else {
      body = this.rootFolders.map((folder) =>
        h(
          'label',
          { class: 'folder-line' },
          h('input', {
            type: 'checkbox',
            checked: !folder.excluded,
            onchange: () => void this.toggleRootFolder(folder.id),
          }),
          h('span', null, folder.name),
        ),
      );
    }
    return h('div', { class: 'folder-block' }, body);
  }
}

export class UpdateSection {
  readonly el: HTMLElement = component(h('section', { class: 'settings-section update-section' }));
  updateStatus: UpdateStatus | null = null;
  updateError: string | null = null;
  private gone = false;
  private live: LiveValue<UpdateStatus> | null = null;

  mount(): void {
    this.live = new LiveValue<UpdateStatus>(
      (callback) => backend.onUpdateStatus(callback),
      () => backend.getUpdateStatus(),
      {
        onEvent: (status) => this.take(status),
        onSnapshot: (status) => this.take(status),
        onError: (error) => {
          this.updateError = errorText(error);
          this.render();
        },
      },
    );
    this.render();
  }

  destroy(): void {
    this.gone = true;
    this.live?.dispose();
    this.live = null;
  }

  /**
   * Shows `status` unless it is older than the one shown: events and the answers of
   * `get_update_status` arrive in any order, and an answer read before a later event must not
   * redraw what that event replaced.
   */
  private take(status: UpdateStatus): void {
    if (this.gone || (this.updateStatus !== null && status.sequence < this.updateStatus.sequence)) return;
    this.updateStatus = status;
    this.render();
  }

  get updateBusy(): boolean {
    const phase = this.updateStatus?.phase;
    return phase === 'checking' || phase === 'downloading' || phase === 'installing';
  }

  async runUpdateAction(action: () => Promise<unknown>): Promise<void> {
    this.updateError = null;
    this.render();
    try {
      await action();
      this.take(await backend.getUpdateStatus());
    } catch {
      if (this.gone) return;
      this.updateError = UPDATE_FAILED;
      this.render();
    }
  }

  render(): void {
    if (this.gone) return;
    const status = this.updateStatus;
    const phase = status?.phase;
    const busy = this.updateBusy;
    const busyLine =
      phase === 'checking' ? 'Vérification…' : phase === 'downloading' ? 'Téléchargement…' : phase === 'installing' ? 'Installation…' : null;
    const installable = phase === 'available' && status?.version ? status.version : null;
    patchChildren(
      this.el,
      h('div', { class: 'medium update-heading' }, `Zorvik Fichiers ${status?.installed_version ?? ''}`),
      phase === 'current' ? h('div', null, 'L’application est à jour.') : null,
      phase === 'available' ? h('div', null, `Version ${status?.version ?? ''} disponible.`) : null,
      status?.detail ? h('div', { class: 'update-detail' }, status.detail) : null,
      busy && busyLine ? h('div', { role: 'status', class: 'update-busy' }, busyLine) : null,
      installable !== null
        ? [
            h('div', { class: 'small-muted-500' }, 'L’installation attend la fin du transfert en cours et peut fermer l’application.'),
            h(
              'button',
              {
                class: 'update-button install',
                disabled: busy,
                onclick: () => void this.runUpdateAction(() => backend.installUpdate(installable)),
              },
              'Installer la mise à jour',
            ),
          ]
        : h(
            'button',
            {
              class: 'update-button check',
              disabled: busy,
              onclick: () => void this.runUpdateAction(() => backend.checkUpdate()),
            },
            'Vérifier les mises à jour',
          ),
      this.updateError !== null ? h('div', { class: 'update-error', role: 'alert' }, this.updateError) : null,
    );
  }
}

export class SettingsTab {
  readonly el: HTMLElement = component(h('div', { class: 'settings' }));
  private cards = new Map<string, SpaceCard>();
  private readonly updates = new UpdateSection();
  private gone = false;

  constructor(private props: SettingsProps) {}

  mount(): void {
    this.updates.mount();
    this.render();
  }

  update(props: SettingsProps): void {
    this.props = props;
    this.render();
  }

  destroy(): void {
    this.gone = true;
    for (const card of this.cards.values()) card.destroy();
    this.cards.clear();
    this.updates.destroy();
  }

  toggleAutostart(): Promise<void> {
    const previous = this.props.autostart;
    const next = !previous;
    this.props.setAutostart(next);
    return this.props.runAction(
      async () => {
        await backend.setAutostart(next);
      },
      () => this.props.setAutostart(previous),
    );
  }

  private cardFor(ctx: SyncContext): SpaceCard {
    const key = contextKey(ctx);
    let card = this.cards.get(key);
    if (card) {
      card.update(ctx);
    } else {
      card = new SpaceCard(
        ctx,
        () => void this.props.toggleContext(ctx.slug),
        () => void this.props.changeContextFolder(ctx.slug),
      );
      this.cards.set(key, card);
    }
    return card;
  }

  render(): void {
    if (this.gone) return;
    const { contexts, busy, autostart, runAction } = this.props;
    const keys = new Set(contexts.map(contextKey));
    for (const [key, card] of this.cards) {
      if (!keys.has(key)) {
        card.destroy();
        this.cards.delete(key);
      }
    }
    patchChildren(
      this.el,
      h(
        'section',
        { class: 'settings-section spaces' },
        h('h2', { class: 'section-heading' }, 'Espaces synchronisés'),
        h(
          'p',
          { class: 'section-note' },
          'Chaque espace (personnel ou organisation) est synchronisé dans son propre dossier. Décochez un espace pour arrêter sa synchronisation (le dossier local et les données du serveur sont conservés).',
        ),
        h(
          'div',
          { class: 'space-list' },
          contexts.length === 0
            ? h('div', { class: 'body-muted' }, 'Chargement…')
            : contexts.map((ctx) => this.cardFor(ctx).el),
        ),
      ),
      h(
        'section',
        { class: 'settings-section general' },
        h('h2', { class: 'section-heading' }, 'Général'),
        h(
          'label',
          { class: 'autostart-line' },
          h('input', {
            type: 'checkbox',
            checked: autostart === true,
            disabled: autostart === null || busy,
            onchange: () => void this.toggleAutostart(),
          }),
          h('span', null, 'Lancer Zorvik Fichiers au démarrage'),
        ),
        h(
          'button',
          {
            class: 'link-button block',
            title: "Révèle les fichiers journaux de l'application (utile pour le support)",
            onclick: () => void runAction(() => backend.openLogsFolder().then(() => {})),
          },
          'Ouvrir les journaux',
        ),
        h(
          'button',
          { class: 'link-button block', onclick: () => void runAction(() => backend.exportDiagnostics().then(() => {})) },
          'Exporter un diagnostic sans noms de fichiers',
        ),
        h(
          'p',
          { class: 'section-note' },
          'Les copies de récupération restent sur cet appareil jusqu’à leur suppression manuelle. Mettez la synchronisation en pause avant de les restaurer.',
        ),
        contexts.map((ctx) =>
          h(
            'button',
            {
              class: 'link-button block recovery',
              onclick: () => void runAction(() => backend.openRecoveryFolder(ctx.slug).then(() => {})),
            },
            `Copies de récupération — ${ctx.name}`,
          ),
        ),
      ),
      this.updates.el,
      h(
        'section',
        { class: 'settings-section signout' },
        h('button', { class: 'signout-button', onclick: () => void this.props.onLogout() }, 'Se déconnecter'),
      ),
    );
  }
}
