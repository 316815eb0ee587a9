// One wrapper per back-end command, named after it.
import { invoke } from './bridge';
import type {
  AppPreferences,
  Capability,
  CapturePermissions,
  ComputeStatus,
  ConsentRequest,
  ContainerEngine,
  LiveSession,
  LocalPolicy,
  MachineDescription,
  Reachability,
  SignInPrompt,
  SignInResult,
  UpdateState,
} from './types';

export const compute_status = () => invoke<ComputeStatus>('compute_status');
export const local_policy = () => invoke<LocalPolicy>('local_policy');
export const app_preferences = () => invoke<AppPreferences>('app_preferences');
export const live_sessions = () => invoke<LiveSession[]>('live_sessions');
export const machine_description = () => invoke<MachineDescription | null>('machine_description');
export const pending_consent = () => invoke<ConsentRequest[]>('pending_consent');
export const host_capabilities = () => invoke<Capability[]>('host_capabilities');
export const host_container_capabilities = () => invoke<Capability[]>('host_container_capabilities');
export const capture_permissions = () => invoke<CapturePermissions>('capture_permissions');
export const reachability = () => invoke<Reachability>('reachability');
export const update_state = () => invoke<UpdateState>('update_state');
export const check_for_update = () => invoke<null>('check_for_update');
export const install_update = () => invoke<null>('install_update');
export const sign_in_prompt = () => invoke<SignInPrompt | null>('sign_in_prompt');
export const begin_sign_in = (apiOrigin?: string) => invoke<SignInPrompt>('begin_sign_in', { apiOrigin });
export const complete_sign_in = () => invoke<SignInResult>('complete_sign_in');
export const cancel_sign_in = () => invoke<null>('cancel_sign_in');
export const enroll_in_workspace = (orgId: string, workspaceId: string, machineName: string) =>
  invoke<unknown>('enroll_in_workspace', { orgId, workspaceId, machineName });
export const enroll_with_grant = (grant: string) => invoke<unknown>('enroll_with_grant', { grant });
export const restore_with_grant = (grant: string) => invoke<unknown>('restore_with_grant', { grant });
export const open_plans = (url: string) => invoke<null>('open_plans', { url });
export const recover = (grant: string) => invoke<unknown>('recover', { grant });
export const sign_out = () => invoke<null>('sign_out');
export const container_engine = () => invoke<ContainerEngine>('container_engine');
export const open_engine_install = () => invoke<null>('open_engine_install');
export const set_host_access = (allowed: boolean) => invoke<null>('set_host_access', { allowed });
export const set_container_execution = (allowed: boolean) => invoke<null>('set_container_execution', { allowed });
export const end_session = (sessionId: string) => invoke<null>('end_session', { sessionId });
export const app_version = () => invoke<string>('app_version');
export const set_launch_at_login = (enabled: boolean) => invoke<null>('set_launch_at_login', { enabled });
export const open_log_dir = () => invoke<null>('open_log_dir');
export const quit_app = () => invoke<null>('quit_app');
export const decide_consent = (requestId: number, approved: boolean) =>
  invoke<null>('decide_consent', { requestId, approved });
export const show_main = () => invoke<null>('show_main');
