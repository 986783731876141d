// A desktop Viewer signed in to the development server, and its website in a plain browser
// context for what a person confirms there (approvals, step-up links).
import { desktopContext, nativeSide, openWebsite } from "./shell.mjs";

export { openWebsite as websiteSignIn, passwordAndCode } from "./shell.mjs";

export async function desktopViewer(browser, ca, org, prepare = async () => {}, options = {}) {
  const native = await nativeSide(org, ca, options);
  await prepare(native);
  const desk = await desktopContext(browser, native);
  const main = await desk.open("main");
  return { native, desk, main };
}

// Its sign-in, approved by the server's test hook: as the server's technician, or with
// `technician` as that colleague of theirs (one the server's /v1/test/colleagues added).
export async function signedInOnDevServer(browser, ca, server, prepare, { technician, ...options } = {}) {
  const viewer = await desktopViewer(browser, ca, server, prepare, options);
  const before = viewer.native.opened.length;
  await viewer.main.page.getByRole("button", { name: "Sign in with an approval code" }).click();
  await viewer.main.page.locator(".approval-code").waitFor();
  const id = new URL(await viewer.native.openedAfter(before)).searchParams.get("approve");
  await server.hook(`/v1/test/logins/${id}/approve`, technician ? { technician } : {});
  return viewer;
}

// Confirms the step-up the panel asks for on the link the program opened, then continues.
export async function confirmStepUp(browser, server, native, panel) {
  const before = native.opened.length;
  await panel.getByRole("button", { name: "Open the website link" }).click();
  const link = new URL(await native.openedAfter(before));
  const site = await openWebsite(browser, server, link.pathname + link.search);
  await site.page.getByRole("button", { name: "Confirm" }).click();
  await site.page.getByText("Confirmed. Go back to Velmora and continue.").waitFor();
  await site.context.close();
  await panel.getByRole("button", { name: "I have signed in, continue" }).click();
}
