// Page-wide error reports. The views hand every contained failure here; the
// page's own uncaught errors and rejected promises are recorded too.

export interface ErrorReport { message: string; stack?: string; name: string; source: string }

const reports: ErrorReport[] = [];
let installed = false;

// Texts quoted from the failure may carry names, codes or addresses, so a
// report keeps only the first line, cut short.
export function withheld(error: unknown): string {
  const text = error instanceof Error ? error.message : String(error);
  const line = text.split("\n")[0];
  return line.length > 200 ? `${line.slice(0, 199)}…` : line;
}

export function plainName(error: unknown): string {
  const name = error instanceof Error ? error.name : "";
  return /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) ? name : "Error";
}

export function reportError(report: ErrorReport): void {
  reports.push(report);
  if (reports.length > 50) reports.shift();
  console.error(`[${report.source}] ${report.message}`);
}

export function pendingReports(): readonly ErrorReport[] {
  return reports;
}

export function installErrorReporting(): void {
  if (installed) return;
  installed = true;
  window.addEventListener("error", (e) =>
    reportError({ message: withheld(e.error ?? e.message), stack: e.error?.stack, name: plainName(e.error), source: "window" }));
  window.addEventListener("unhandledrejection", (e) =>
    reportError({ message: withheld(e.reason), stack: e.reason?.stack, name: plainName(e.reason), source: "promise" }));
}
