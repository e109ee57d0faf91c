export interface AppStatus {
  finder_integration: boolean;
  finder_legacy_folders: boolean;
  server_url: string | null;
  signed_in: boolean;
  user_email: string | null;
  user_name: string | null;
  onboarding_done: boolean;
  resume_pending: boolean;
  /**
   * While another session of the user runs the program and syncs there, what this one says as it
   * waits for its end (or that the wait failed and is tried again), in the program's words; null
   * otherwise.
   */
  other_session: OtherSessionNotice | null;
}

export interface OtherSessionNotice {
  title: string;
  note: string;
}

export interface SyncContext {
  slug: string | null;
  name: string;
  enabled: boolean;
  root_path: string;
}

export interface SyncContextUpdate {
  slug: string | null;
  enabled: boolean;
}

export interface SyncProgress {
  done: number;
  total: number;
  current: string | null;
}

export interface SyncGuard {
  slug: string | null;
  name: string;
  message: string;
}

export interface SyncStatus {
  state: string;
  detail: string | null;
  last_sync: string | null;
  progress: SyncProgress | null;
  guard: SyncGuard | null;
  needs_2fa: boolean;
}

export interface UpdateStatus {
  installed_version: string;
  phase: string;
  version: string | null;
  detail: string | null;
  /** One more at every publication: of two statuses, the one with the higher number is newer. */
  sequence: number;
}

export interface Quota {
  max_bytes: number;
  percent: number;
  used_bytes: number;
}

export interface ActivityEntry {
  ts: string;
  action: string;
  rel_path: string;
  direction: string | null;
  detail: string | null;
}

export interface RootFolder {
  id: string;
  name: string;
  excluded: boolean;
}

export interface SignedInUser {
  email: string | null;
  name: string | null;
}
