// The one facade over the command bridge and the events: the views never spell a
// command or event name themselves.
import { invoke, listen } from './bridge';
import type {
  ActivityEntry,
  AppStatus,
  Quota,
  RootFolder,
  SyncContext,
  SyncContextUpdate,
  SyncStatus,
  UpdateStatus,
} from './types';

export function invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
  return invoke(name, args) as Promise<T>;
}

export function subscribe<T>(event: string, callback: (payload: T) => void): Promise<() => void> {
  return listen(event, (payload) => callback(payload as T));
}

export interface ConfirmOptions {
  title: string;
  kind: 'warning';
  okLabel: string;
  cancelLabel: string;
}

export async function confirmDialog(message: string, options: ConfirmOptions): Promise<boolean> {
  const answer = await invokeCommand('plugin:dialog|message', {
    message,
    title: options.title,
    kind: options.kind,
    buttons: { OkCancelCustom: [options.okLabel, options.cancelLabel] },
  });
  return answer === options.okLabel;
}

export const backend = {
  getAppStatus: () => invokeCommand<AppStatus>('get_app_status'),
  getSyncStatus: () => invokeCommand<SyncStatus | null>('get_sync_status'),
  getPaused: () => invokeCommand<boolean>('get_paused'),
  setPaused: (paused: boolean) => invokeCommand<null>('set_paused', { paused }),
  syncNow: () => invokeCommand<null>('sync_now'),
  listSyncContexts: () => invokeCommand<SyncContext[]>('list_sync_contexts'),
  saveSyncContexts: (contexts: ReadonlyArray<SyncContext | SyncContextUpdate>) =>
    invokeCommand<null>('save_sync_contexts', {
      contexts: contexts.map((c): SyncContextUpdate => ({ slug: c.slug, enabled: c.enabled })),
    }),
  completeOnboarding: () => invokeCommand<null>('complete_onboarding'),
  chooseContextFolder: (slug: string | null) => invokeCommand<string | null>('choose_context_folder', { slug }),
  openContextFolder: (slug: string | null) => invokeCommand<null>('open_context_folder', { slug }),
  openLegacyFolder: (slug: string | null) => invokeCommand<null>('open_legacy_folder', { slug }),
  openRecoveryFolder: (slug: string | null) => invokeCommand<null>('open_recovery_folder', { slug }),
  resyncContext: (slug: string | null) => invokeCommand<null>('resync_context', { slug }),
  confirmDeletions: (slug: string | null) => invokeCommand<null>('confirm_deletions', { slug }),
  listRootFolders: (slug: string | null) => invokeCommand<RootFolder[]>('list_root_folders', { slug }),
  setSelectiveSync: (slug: string | null, excluded: string[]) =>
    invokeCommand<null>('set_selective_sync', { slug, excluded }),
  getAutostart: () => invokeCommand<boolean>('get_autostart'),
  setAutostart: (enabled: boolean) => invokeCommand<null>('set_autostart', { enabled }),
  openLogsFolder: () => invokeCommand<null>('open_logs_folder'),
  exportDiagnostics: () => invokeCommand<null>('export_diagnostics'),
  logout: () => invokeCommand<string | null>('logout'),
  recentActivity: () => invokeCommand<ActivityEntry[]>('recent_activity'),
  getQuota: () => invokeCommand<Quota>('get_quota'),
  login: () => invokeCommand<unknown>('login'),
  getUpdateStatus: () => invokeCommand<UpdateStatus>('get_update_status'),
  checkUpdate: () => invokeCommand<unknown>('check_update'),
  installUpdate: (version: string) => invokeCommand<unknown>('install_update', { version }),
  onSyncStatus: (callback: (status: SyncStatus) => void) => subscribe<SyncStatus>('sync-status', callback),
  onUpdateStatus: (callback: (status: UpdateStatus) => void) => subscribe<UpdateStatus>('update-status', callback),
  onStatusChanged: (callback: () => void) => subscribe<unknown>('app://status-changed', () => callback()),
};

export type Backend = typeof backend;
