import { useState } from "preact/hooks";
import { ExternalLink, X } from "lucide-preact";
import { invoke } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { ChatConversation, useChat, useSeenWhileShown } from "../chat/ChatConversation";
import { MenuItem } from "./Menu";

const PANEL_KEY = "tarnis.chatPanel";

function panelStored(): boolean {
  try { return window.localStorage.getItem(PANEL_KEY) !== "closed"; } catch { return true; }
}

function storePanel(open: boolean): void {
  try { window.localStorage.setItem(PANEL_KEY, open ? "open" : "closed"); } catch { /* the choice holds for this view */ }
}

// The session view's chat: the side pane beside the picture in the session's own view, and the
// toolbar's chat button, which toggles the pane there and opens the chat window from a screen
// window.
export function useChatPanel(sessionId: string, mainView: boolean, ended: boolean, setStatus: (text: string) => void) {
  const chatState = useChat(sessionId);
  const { chat, error, unread, send } = chatState;
  const [shown, setShown] = useState(panelStored);
  const paneVisible = mainView && shown && !ended;
  useSeenWhileShown(chatState, sessionId, paneVisible);

  const openWindow = () => { invoke("open_chat", { id: sessionId }).catch((e) => setStatus(errorText(e))); };
  const toggle = () => {
    if (!mainView) return openWindow();
    setShown((s) => { storePanel(!s); return !s; });
  };
  const hiddenUnread = paneVisible ? 0 : unread;
  const title = !mainView ? "Open the chat with the person at the PC" : paneVisible ? "Hide the chat beside the picture" : "Show the chat beside the picture";
  const label = <>Chat{hiddenUnread > 0 && <span class="badge-count">{hiddenUnread}</span>}</>;
  const described = hiddenUnread > 0 ? `Chat, ${hiddenUnread} unread` : undefined;

  const button = (close?: () => void) => (close
    ? <MenuItem label={label} title={title} checked={mainView ? paneVisible : undefined} disabled={ended} onChoose={toggle} close={close} />
    : <button type="button" class="tool" aria-pressed={mainView ? paneVisible : undefined} title={title} aria-label={described}
      disabled={ended} onClick={toggle}>{label}</button>);

  const pane = (openable: boolean) => paneVisible && (
    <aside class="chat-side" aria-label="Chat with the person at the PC">
      <header class="chat-side-header">
        <strong>Chat</strong>
        <span class="muted">{cleanText(chat?.peer) || "Waiting for the PC"}</span>
        <span class="bar-spacer" />
        <button type="button" class="icon-button" title="Open chat in its own window" aria-label="Open chat in its own window"
          disabled={!openable} onClick={openWindow}><ExternalLink size={16} aria-hidden="true" /></button>
        <button type="button" class="icon-button" title="Hide chat panel" aria-label="Hide chat panel"
          onClick={() => { storePanel(false); setShown(false); }}><X size={16} aria-hidden="true" /></button>
      </header>
      <ChatConversation chat={chat} error={error} send={send} autoFocus={false} />
    </aside>
  );

  return { button, pane, hiddenUnread };
}
