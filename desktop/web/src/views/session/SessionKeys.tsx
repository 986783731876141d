// The session view's ready-made input: the "Windows keys" menu, a phone's "Phone buttons",
// "Type clipboard" and the Mac Host's Control key toggle.
import type { RefObject } from "preact";
import { useRef, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import {
  CTRL_AS_COMMAND_KEY, PHONE_KEYS, PHONE_SWIPES, SHORTCUT_TITLE, WINDOWS_SHORTCUTS, ctrlToggle, keyTap, runSwipes, typeClipboard,
} from "../../lib/session/keys";
import { store, stored } from "../../lib/session/settings";
import type { CanvasInput } from "../../lib/session/types";
import { MenuGroup, MenuItem } from "./Menu";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export function useSessionKeys(o: {
  id: string; input: RefObject<CanvasInput | null>; stage: RefObject<HTMLDivElement | null>; setStatus: (text: string) => void;
  // The technician went on working on the remote PC: a planned automatic paste is cancelled.
  worked: () => void;
}) {
  const facts = useRef(o);
  facts.current = o;
  const swiping = useRef(false);
  const [ctrlAsCommand, setCtrlAsCommand] = useState(() => stored(CTRL_AS_COMMAND_KEY) !== "off");

  // A shortcut goes as the program presses its keys, with nothing of the technician's held.
  const sendShortcut = (shortcut: string) => {
    const { id, input, setStatus } = facts.current;
    input.current?.releaseAll();
    invoke("send_shortcut", { id, shortcut }).catch((e) => setStatus(errorText(e)));
  };

  // Typing cancels a planned automatic paste (`worked`), as the canvas's own keys do.
  const typeText = () => {
    const { input, stage, setStatus, worked } = facts.current;
    return typeClipboard({
      read: () => invoke<string>("local_clipboard_text"), send: (m) => input.current?.send(m), status: setStatus, worked,
      focus: () => stage.current?.focus(),
    });
  };

  // One swipe sequence at a time; it ends with its release even when the view goes meanwhile.
  const swipe = (ways: (typeof PHONE_SWIPES)[number][1]) => {
    const target = facts.current.input.current;
    if (swiping.current || !target) return;
    swiping.current = true;
    void runSwipes(ways, (m) => target.send(m), sleep).finally(() => { swiping.current = false; });
  };

  const windowsKeys = (close: () => void, disabled: boolean) => (
    <MenuGroup key="windows-keys" label="Windows keys">
      {WINDOWS_SHORTCUTS.map(([shortcut, label]) => (
        <MenuItem key={shortcut} label={label} title={SHORTCUT_TITLE} disabled={disabled} close={close} onChoose={() => sendShortcut(shortcut)} />
      ))}
    </MenuGroup>
  );

  const phoneButtons = (close: () => void, disabled: boolean) => (
    <MenuGroup key="phone-buttons" label="Phone buttons" class="phone-buttons">
      {PHONE_KEYS.map(([label, code]) => (
        <MenuItem key={label} label={label} disabled={disabled} close={close}
          onChoose={() => { for (const m of keyTap(code)) facts.current.input.current?.send(m); }} />
      ))}
      {PHONE_SWIPES.map(([label, ways]) => (
        <MenuItem key={label} label={label} disabled={disabled} close={close} onChoose={() => swipe(ways)} />
      ))}
    </MenuGroup>
  );

  const typeItem = (close: () => void, disabled: boolean) => (
    <MenuItem key="type" label="Type clipboard" title="Type this PC's clipboard text on the remote PC, key by key" disabled={disabled}
      close={close} onChoose={() => void typeText()} />
  );

  // Stored at once; the keyboard reads the setting at each key.
  const ctrlButton = () => {
    const { label, title } = ctrlToggle(ctrlAsCommand);
    return (
      <button type="button" class="tool bar-group" aria-pressed={ctrlAsCommand} title={title} onClick={() => {
        const next = !ctrlAsCommand;
        setCtrlAsCommand(next);
        store(CTRL_AS_COMMAND_KEY, next ? "on" : "off");
        facts.current.stage.current?.focus();
      }}>{label}</button>
    );
  };

  return { windowsKeys, phoneButtons, typeItem, ctrlButton, ctrlAsCommand };
}
