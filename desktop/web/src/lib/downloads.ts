// The downloads catalogue: which system and which need the page shows, the
// files of each system, and whether a download the server may not have yet
// (the Mac Host package) is there.
import { invoke } from "./bridge";

export type System = "windows" | "mac";
export type Want = "pellwin" | "viewer" | "host";

export const WANTS: readonly Want[] = ["pellwin", "viewer", "host"];
export const MAC_HOST_FILE = "Velmora-Host-mac.pkg";

export const systemName = (s: System) => (s === "mac" ? "Mac" : "Windows");
export const otherSystem = (s: System): System => (s === "mac" ? "windows" : "mac");

// The system the browser runs on, from its platform strings: Windows words give
// Windows, Apple's give Mac, anything else Windows.
export function detectSystem(platform: string, userAgent: string): System {
  const text = `${platform} ${userAgent}`.toLowerCase();
  if (/win(dows|32|64|nt)/.test(text)) return "windows";
  if (/mac|iphone|ipad/.test(text)) return "mac";
  return "windows";
}

// The name of the system the browser runs on when it is one the catalogue has nothing for
// ("Linux", "ChromeOS"), from the same strings; none for Windows, Apple's systems and unknown ones.
export function otherSystemInUse(platform: string, userAgent: string): string | undefined {
  const text = `${platform} ${userAgent}`.toLowerCase();
  if (/win(dows|32|64|nt)/.test(text) || /mac|iphone|ipad/.test(text)) return undefined;
  if (/cros/.test(text)) return "ChromeOS";
  if (/android/.test(text)) return "Android";
  if (/linux|x11|freebsd|openbsd/.test(text)) return text.includes("bsd") ? "BSD" : "Linux";
  return undefined;
}

// The address's `os` wins over what the browser says.
export function systemOf(search: string, detected: System): System {
  const os = new URLSearchParams(search).get("os")?.toLowerCase();
  if (os === "mac" || os === "macos") return "mac";
  if (os === "windows" || os === "win") return "windows";
  return detected;
}

export function wantOf(search: string): Want | undefined {
  const want = new URLSearchParams(search).get("want");
  return WANTS.find((w) => w === want);
}

// The address with one query member set, the rest kept.
export function withQuery(href: string, key: string, value: string): string {
  const url = new URL(href);
  url.searchParams.set(key, value);
  return `${url.pathname}${url.search}${url.hash}`;
}

// `inUse` names the reader's own system when it is neither of the catalogue's: the line then says
// so, rather than calling the shown one theirs.
export function systemLine(chosen: System, detected: System, inUse?: string): string {
  if (inUse) return `There are no downloads for ${inUse}, the system you are using. Showing ${systemName(chosen)} downloads.`;
  return chosen === detected
    ? `Showing downloads for ${systemName(chosen)}, the system you are using.`
    : `Downloading for someone else? Showing ${systemName(chosen)} downloads.`;
}

export interface Choice { want: Want; title: string; sub: string; chip: string; product: string }
export const CHOICES: readonly Choice[] = [
  { want: "pellwin", title: "Get help right now", sub: "Someone is helping me fix my computer.", chip: "No install needed", product: "Velmora Pellwin" },
  { want: "viewer", title: "Connect to another computer", sub: "I am the helper and want to see someone else's screen.", chip: "For helpers", product: "Velmora Viewer" },
  { want: "host", title: "Set up this computer for my IT team", sub: "Keep it ready so my IT team can help me any time.", chip: "Stays on this computer", product: "Velmora Host" },
];

export interface Download {
  want: Want; system: System; file: string; title: string; audience: string; description: string; badge: string;
  steps: readonly [string, string][]; help?: string; secondary?: { file: string; label: string };
}

const CLICK_DOWNLOAD: [string, string] = ["Click Download", "Press the big blue button once. The file goes into your Downloads folder."];

export const CATALOGUE: readonly Download[] = [
  {
    want: "pellwin", system: "windows", file: "Velmora-Pellwin.exe", title: "Pellwin", badge: "No install needed",
    audience: "For the person who needs help", help: "windows-pellwin",
    description: "Runs once, installs nothing, and shows a nine-digit code to read to your helper. Close it and it is gone.",
    steps: [CLICK_DOWNLOAD, ["Open the file", "Open Velmora-Pellwin.exe from your Downloads folder. If Windows asks, choose Run."],
      ["Read out the code", "Tell your helper the nine-digit code it shows, then approve their request when it appears."]],
  },
  {
    want: "host", system: "windows", file: "Velmora-Host-Setup.exe", title: "Host", badge: "Always on",
    audience: "For computers your IT team looks after",
    description: "Installs the Host as a Windows service so your IT team can help you at any time. You can see when they are connected.",
    steps: [CLICK_DOWNLOAD, ["Run the setup", "Open Velmora-Host-Setup.exe and allow it to make changes. It installs in a minute."],
      ["Share the code", "Open Start, then Velmora Host, and give its code to your IT team so they can enroll this computer."]],
    secondary: { file: "Velmora-Host.msi", label: "Get the MSI instead" },
  },
  {
    want: "viewer", system: "windows", file: "Velmora-Viewer-Setup.exe", title: "Viewer", badge: "Updates itself",
    audience: "For helpers and technicians",
    description: "The desktop program to see and control another computer, chat and move files. It keeps itself up to date.",
    steps: [CLICK_DOWNLOAD, ["Run the setup", "Open Velmora-Viewer-Setup.exe. It installs for you alone and starts when it is done."],
      ["Sign in", "Sign in with your organisation's account, then connect with the code the other computer shows."]],
  },
  {
    want: "pellwin", system: "mac", file: "Velmora-Pellwin-mac.zip", title: "Pellwin for Mac", badge: "No install needed",
    audience: "For the person who needs help", help: "mac-pellwin-permissions",
    description: "Runs once and shows a nine-digit code to read to your helper. macOS asks you to allow screen sharing the first time.",
    steps: [CLICK_DOWNLOAD, ["Open the app", "Open the zip in your Downloads folder, then open Velmora Pellwin. If macOS asks, choose Open."],
      ["Allow and read out the code", "Allow Screen Recording and Accessibility when asked, then tell your helper the code it shows."]],
  },
  {
    want: "host", system: "mac", file: MAC_HOST_FILE, title: "Host for Mac", badge: "Always on",
    audience: "For Macs your IT team looks after",
    description: "Installs the Host so your IT team can help you at any time. It runs in the background and shows when someone is connected.",
    steps: [CLICK_DOWNLOAD, ["Install the package", "Open Velmora-Host-mac.pkg and follow the installer. It asks for an administrator's password."],
      ["Allow and share the code", "Allow Screen Recording and Accessibility when asked, then give your IT team the code the Host shows."]],
  },
  {
    want: "viewer", system: "mac", file: "Velmora-Viewer-mac.dmg", title: "Viewer for Mac", badge: "Universal app",
    audience: "For helpers and technicians",
    description: "The desktop program to see and control another computer, chat and move files, for Apple silicon and Intel Macs.",
    steps: [CLICK_DOWNLOAD, ["Move it to Applications", "Open Velmora-Viewer-mac.dmg and drag Velmora Viewer into Applications."],
      ["Sign in", "Open Velmora Viewer, sign in with your organisation's account, then connect with the other computer's code."]],
  },
];

export const signatureLine = (s: System) =>
  s === "mac" ? "macOS 14 or later · Apple silicon and Intel · Signed and notarised by Morvath" : "Windows x64 · Signed by Morvath";
export const fileLine = (d: Download) => `${d.file} · ${d.system === "mac" ? "Apple silicon and Intel" : "Windows 10 or 11, 64-bit"}`;

export const downloadUrl = (origin: string, file: string) => `${origin.replace(/\/+$/, "")}/downloads/${file}`;

// Whether the server has the download: the desktop program asks its own side;
// the browser asks the server with HEAD, and an HTML answer is a page, not the file.
export async function downloadAvailable(file: string, desktop: boolean, origin: string,
  fetcher: typeof fetch = (...a) => fetch(...a)): Promise<boolean> {
  try {
    if (desktop) return (await invoke<boolean>("download_available", { file })) === true;
    const reply = await fetcher(downloadUrl(origin, file), { method: "HEAD", cache: "no-store", credentials: "same-origin" });
    const type = reply.headers.get("Content-Type") ?? "";
    return reply.ok && !/html/i.test(type);
  } catch {
    return false;
  }
}
