// Failure values and the one sentence a view shows for them.

export class ApiError extends Error {
  status: number;
  code?: string;
  body?: unknown;
  constructor(message: string, status: number, code?: string, body?: unknown) {
    super(message);
    this.name = "ApiError";
    this.status = status;
    if (code !== undefined) this.code = code;
    if (body !== undefined) this.body = body;
  }
}

const API_ERROR = /^API_ERROR:(\d+):([\s\S]*)$/;

export function parseApiErrorText(text: string): { status: number; message: string } | undefined {
  const m = API_ERROR.exec(text);
  return m ? { status: Number(m[1]), message: m[2] } : undefined;
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  const text = String(failure);
  const api = parseApiErrorText(text);
  if (api) return api.message;
  return text.startsWith("Error: ") ? text.slice("Error: ".length) : text;
}

function statusOf(error: unknown): number | undefined {
  return error instanceof ApiError ? error.status
    : typeof error === "object" && error !== null && typeof (error as { status?: unknown }).status === "number"
      ? (error as { status: number }).status : undefined;
}

function codeOf(error: unknown): string | undefined {
  const code = typeof error === "object" && error !== null ? (error as { code?: unknown }).code : undefined;
  return typeof code === "string" ? code : undefined;
}

export function isDatabaseUnavailable(error: unknown): boolean {
  return error instanceof ApiError && error.status === 503 && error.code === "database_unavailable";
}

export function isWindowsSessionChanged(error: unknown): boolean {
  return statusOf(error) === 409 &&
    (codeOf(error) === "windows_session_changed" || /windows sign-in changed/i.test(errorText(error)));
}

export function isWindowsSessionRequired(error: unknown): boolean {
  return statusOf(error) === 409 &&
    (codeOf(error) === "windows_session_required" || /choose the( current)? windows user session/i.test(errorText(error)));
}

export function isStepUpRequired(error: unknown): boolean {
  return statusOf(error) === 403 &&
    (codeOf(error) === "step_up_required" || /multi-factor sign-in/i.test(errorText(error)));
}

// The session ended for good at a PC that takes nothing more without a new code from its person
// (run-once support that ended, or refused): asking that PC again cannot reach it.
export function isNewCodeNeeded(error: unknown): boolean {
  return statusOf(error) === 410 && /new code/i.test(errorText(error));
}

export function hasStatus(error: unknown, status: number): boolean {
  return statusOf(error) === status;
}
