export interface UiError {
  code: string;
  detail: string;
}

export interface ComputeIdentity {
  compute_id: string;
  org_id: string;
  workspace_id: string;
  public_nkey: string;
  api_origin: string;
}

export type ComputeStatus =
  | { state: 'not_enrolled' }
  | { state: 'running'; identity: ComputeIdentity }
  | { state: 'failed'; failure: UiError; needs_recovery: boolean };

export type PolicyValue = 'allowed' | 'blocked';
export interface LocalPolicy {
  host_access: PolicyValue;
  container_execution: PolicyValue;
}

export interface AppPreferences {
  launch_at_login: boolean;
}

export interface LiveSession {
  session_id: string;
  viewer: string | null;
  since_unix_ms: number;
}

export interface NamedRef {
  id?: string;
  name: string;
}
export interface MachineOwner {
  userId?: string;
  displayName: string;
  email: string;
}
export interface MachineDescription {
  compute: NamedRef;
  organization: NamedRef;
  workspace: NamedRef;
  owner: MachineOwner | null;
}

export interface ConsentRequest {
  request_id: number;
  session_id: string;
  viewer_name: string;
  viewer_email: string | null;
  capabilities: string[];
  expires_at_unix_ms: number;
}

export interface Capability {
  kind: string;
  version: string;
}

export interface CapturePermissions {
  screen_recording: boolean;
  accessibility: boolean;
}

export type Reachability = 'unknown' | 'reachable' | 'unreachable';

export interface UpdateState {
  phase: 'idle' | 'checking' | 'installing';
  version: string | null;
  notes: string | null;
  lastCheckedUnixMs: number | null;
  failure: UiError | null;
}

export interface SignInPrompt {
  user_code: string;
  verification_uri: string;
}

export interface Workspace {
  org_id: string;
  org_name: string;
  workspace_id: string;
  workspace_name: string;
}

export interface SignInResult {
  email: string;
  display_name: string;
  default_machine_name: string;
  workspaces: Workspace[];
  more_workspaces_exist: boolean;
}

export interface ContainerEngine {
  name: string;
  or_another?: boolean;
  denied: boolean;
}
