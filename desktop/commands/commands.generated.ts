// Made by velmora-command-types from desktop/commands/commands.def; do not edit.
// The arguments of every command of the desktop program, by name.

export interface CommandArgs {
  configuration: Record<string, never>;
  set_server: { server: string };
  begin_login: Record<string, never>;
  begin_microsoft_login: Record<string, never>;
  sign_out: Record<string, never>;
  api_request: { method: string; path: string; body?: unknown };
  identity_key: Record<string, never>;
  open_website: { page: string };
  open_help: { page: string };
  open_approvals: Record<string, never>;
  open_step_up: { url: string };
  open_download: { file: string };
  download_available: { file: string };
  quit_app: Record<string, never>;
  connect_viewer: { grant: string; issuer: string; ticket: string };
  end_session: { id: string };
  send_command: { id: string; command: unknown; screen?: number | null };
  session_restarting: { id: string; reboot?: boolean | null };
  next_connect: Record<string, never>;
  open_launch: { tenant?: string | null };
  confirm_launch: { id: string; accept: boolean };
  seal_pc_password: { hostKey: string; tenantId: string; hostId: string; phrase: string };
  seal_pc_password_for_power: { hostKey: string; tenantId: string; hostId: string; phrase: string };
  save_enrollment_file: { enrollment: unknown };
  installed_host_action: { action: string; sessionId?: string | null };
  installed_host_pc_password: { phrase?: string | null };
  installed_host_elevate: Record<string, never>;
  pop_out_session: { id: string; details: unknown; placement: unknown };
  dock_session: { id: string };
  session_view: { id: string };
  view_screens: { id: string; screens: number[] };
  pop_out_screen: { id: string; screen: number; details: unknown; placement: unknown };
  dock_screen: { id: string; screen: number };
  screen_window_visible: { id: string; screen: number; visible: boolean };
  next_video: { id: string; screen?: number | null };
  next_audio: { id: string };
  video_feedback: { id: string; screen?: number | null; stats: unknown; reset: boolean };
  capture_keys: { session?: string | null; stage?: boolean | null; release?: string | null };
  keyboard_platform: Record<string, never>;
  session_box_compact: { compact: boolean };
  session_box_minimise: { title: string };
  session_box_restore: { expanded: boolean };
  session_box_title: { title: string };
  installed_session_bar: { show: boolean };
  local_clipboard_sequence: Record<string, never>;
  local_clipboard_text: Record<string, never>;
  local_clipboard_kind: Record<string, never>;
  local_clipboard_formats: Record<string, never>;
  set_local_clipboard_text: { text: string };
  next_paste_request: Record<string, never>;
  send_local_clipboard: { id: string; request?: number | null; sequence?: number | null };
  cancel_local_clipboard: { request: number };
  receive_remote_clipboard: { id: string; image?: unknown; files?: unknown; folders?: unknown };
  send_local_formats: { id: string; request?: number | null };
  receive_remote_formats: { id: string; name: string };
  offer_remote_files: { id: string; files?: unknown; folders?: unknown };
  send_shortcut: { id: string; shortcut: string };
  list_files: { id: string; path?: string | null; after?: string | null };
  create_remote_directory: { id: string; path?: string | null; name: string };
  upload_file: { id: string; path?: string | null };
  upload_dropped_files: { id: string; path?: string | null; token: string };
  download_file: { id: string; name: string; path?: string | null };
  cancel_file_transfer: { id: string; transfer: string };
  open_chat: { id: string; focus?: boolean | null };
  chat_snapshot: { id: string };
  chat_send: { id: string; text: string };
  start_pellwin: Record<string, never>;
  enroll_host: { invitation: unknown };
  resume_host: Record<string, never>;
  stop_host: Record<string, never>;
  consent: { id: string; permissions: number };
  check_pellwin_update: Record<string, never>;
  download_pellwin_update: Record<string, never>;
  install_host_from_pellwin: Record<string, never>;
  recording_settings: { accept?: string | null };
  recording_start: { id: string; host: string };
  recording_append: Record<string, never>;
  recording_stop: { id: string };
  recordings_list: Record<string, never>;
  recording_decrypt: { name: string; privateKey?: string | null };
  recording_play: { name: string; copy?: string | null; privateKey?: string | null };
  recording_play_end: Record<string, never>;
  check_update: Record<string, never>;
  download_update: Record<string, never>;
  install_update: Record<string, never>;
  automatic_updates: Record<string, never>;
  start_automatic_update: { version: string };
  crash_reports_pending: Record<string, never>;
  crash_reports_sent: { ids: string[] };
}

export type CommandName = keyof CommandArgs;

// The commands whose call carries raw bytes instead of arguments.
export type RawBodyCommand = "recording_append";

// The kinds of window each command may be called from.
export const commandWindows: Record<CommandName, readonly ("main" | "session" | "chat")[]> = {
  configuration: ["main"],
  set_server: ["main"],
  begin_login: ["main"],
  begin_microsoft_login: ["main"],
  sign_out: ["main"],
  api_request: ["main", "session"],
  identity_key: ["main"],
  open_website: ["main"],
  open_help: ["main"],
  open_approvals: ["main"],
  open_step_up: ["main"],
  open_download: ["main"],
  download_available: ["main"],
  quit_app: ["main"],
  connect_viewer: ["main"],
  end_session: ["main", "session"],
  send_command: ["main", "session"],
  session_restarting: ["session"],
  next_connect: ["main"],
  open_launch: ["main"],
  confirm_launch: ["main"],
  seal_pc_password: ["main"],
  seal_pc_password_for_power: ["main"],
  save_enrollment_file: ["main"],
  installed_host_action: ["main"],
  installed_host_pc_password: ["main"],
  installed_host_elevate: ["main"],
  pop_out_session: ["main"],
  dock_session: ["main", "session"],
  session_view: ["main", "session"],
  view_screens: ["main", "session"],
  pop_out_screen: ["main", "session"],
  dock_screen: ["main", "session"],
  screen_window_visible: ["main", "session"],
  next_video: ["main", "session"],
  next_audio: ["main", "session"],
  video_feedback: ["main", "session"],
  capture_keys: ["main", "session"],
  keyboard_platform: ["main", "session"],
  session_box_compact: ["main"],
  session_box_minimise: ["main"],
  session_box_restore: ["main"],
  session_box_title: ["main"],
  installed_session_bar: ["main"],
  local_clipboard_sequence: ["main", "session"],
  local_clipboard_text: ["main", "session"],
  local_clipboard_kind: ["main", "session"],
  local_clipboard_formats: ["main", "session"],
  set_local_clipboard_text: ["main", "session"],
  next_paste_request: ["main", "session"],
  send_local_clipboard: ["main", "session"],
  cancel_local_clipboard: ["main", "session"],
  receive_remote_clipboard: ["main", "session"],
  send_local_formats: ["main", "session"],
  receive_remote_formats: ["main", "session"],
  offer_remote_files: ["main", "session"],
  send_shortcut: ["main", "session"],
  list_files: ["main", "session"],
  create_remote_directory: ["main", "session"],
  upload_file: ["main", "session"],
  upload_dropped_files: ["main", "session"],
  download_file: ["main", "session"],
  cancel_file_transfer: ["main", "session"],
  open_chat: ["main", "session"],
  chat_snapshot: ["main", "session", "chat"],
  chat_send: ["main", "session", "chat"],
  start_pellwin: ["main"],
  enroll_host: ["main"],
  resume_host: ["main"],
  stop_host: ["main"],
  consent: ["main"],
  check_pellwin_update: ["main"],
  download_pellwin_update: ["main"],
  install_host_from_pellwin: ["main"],
  recording_settings: ["main", "session"],
  recording_start: ["main", "session"],
  recording_append: ["main", "session"],
  recording_stop: ["main", "session"],
  recordings_list: ["main"],
  recording_decrypt: ["main"],
  recording_play: ["main"],
  recording_play_end: ["main"],
  check_update: ["main"],
  download_update: ["main"],
  install_update: ["main"],
  automatic_updates: ["main"],
  start_automatic_update: ["main"],
  crash_reports_pending: ["main"],
  crash_reports_sent: ["main"],
};
