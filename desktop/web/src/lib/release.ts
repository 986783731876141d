// The release this front-end belongs to; "What's new" is unread until the
// marker stored in local storage equals it.
export const RELEASE_MARKER = "0.49.4-console-palette";
// The front-end's version as its error reports and feedback name it.
export const FRONTEND_VERSION = "0.49.4";
