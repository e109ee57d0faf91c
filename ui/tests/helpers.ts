import type { AppStatus, SyncContext } from '../src/types';
import type { FakeShell } from './fake-bridge';

export function appStatus(overrides: Partial<AppStatus> = {}): AppStatus {
  return {
    finder_integration: false,
    finder_legacy_folders: false,
    server_url: null,
    signed_in: false,
    user_email: null,
    user_name: null,
    onboarding_done: false,
    resume_pending: false,
    other_session: null,
    ...overrides,
  };
}

export const PERSONAL: SyncContext = { slug: null, name: 'Personnel', enabled: true, root_path: '/home/a/Zorvik' };
export const ACME: SyncContext = { slug: 'acme', name: 'Acme', enabled: false, root_path: '/home/a/Zorvik - Acme' };

/** Quiet answers for everything the main panel reads when it appears. */
export function panelDefaults(shell: FakeShell): FakeShell {
  return shell
    .on('get_sync_status', null)
    .on('get_quota', { max_bytes: 1024 ** 3, percent: 10, used_bytes: 1024 ** 2 })
    .on('recent_activity', [])
    .on('get_paused', false)
    .on('get_autostart', true)
    .on('list_sync_contexts', [PERSONAL, ACME])
    .on('get_update_status', { installed_version: '0.1.0-beta.5', phase: 'unchecked', version: null, detail: null, sequence: 0 });
}
