import { describe, expect, it } from "vitest";
import { activityText, addActivity, beginFileName, emptyFeed, recordingState } from "../../../../../desktop/web/src/lib/host/activity";

describe("the activity text of an audit event", () => {
  it.each([
    ["tool.run", "flushDns", "Your technician flushed the DNS cache"],
    ["tool.run", "clearTemp", "Your technician cleared your old temporary files"],
    ["tool.run", "printTestPage", "Your technician printed a test page"],
    ["tool.run", "taskManager", "Your technician opened Task Manager"],
    ["tool.run", "task\u200bManager", "Your technician opened task Manager"],
    ["tool.run", "mystery", "Your technician opened mystery"],
    ["manage.process.end", "notepad.exe\u202e (pid 4)", "Your technician ended a program: notepad.exe (pid 4)"],
    ["manage.service.control", "Spooler restart", "Your technician changed a Windows service: Spooler restart"],
    ["manage.app.uninstall", "Old Toolbar", "Your technician is removing an app: Old Toolbar"],
    ["manage.printer", "Front desk", "Your technician changed a printer: Front desk"],
    ["manage.registry.write", "HKCU\\Software\\X", "Your technician changed a Windows setting in the registry: HKCU\\Software\\X"],
    ["manage.cleanup", "12 files", "Your technician is removing old temporary files: 12 files"],
    ["manage.command", "sfc /scannow", "Your technician ran a maintenance command: sfc /scannow"],
    ["host.reboot", "anything", "Your technician is restarting this PC and will reconnect afterwards"],
    ["session.safe_mode_restart", "", "Your technician is restarting this PC once in safe mode and will reconnect afterwards; the next restart is normal"],
    ["session.recording_on", "", "Your technician started recording this session"],
    ["session.recording_off", "", "Your technician stopped recording this session"],
    ["session.privacy_on", "", "Your technician turned on the privacy screen; press Ctrl+Alt+Delete to take the PC back"],
    ["session.privacy_off", "", "Your technician turned off the privacy screen"],
    ["session.annotation_on", "", "Your technician is pointing and drawing on your screen to show you where to click; the marks go by themselves"],
    ["session.annotation_off", "", "Your technician stopped drawing on your screen"],
    ["session.resolution", "Screen 1 back to its own resolution", "Your technician put your screen back to its own resolution"],
    ["session.resolution", "Screen 1 set to 1280 × 720", "Your technician changed your screen's resolution for this session; it goes back when the session ends"],
    ["session.audio_on", "", "Sound is shared with the technician"],
    ["session.audio_off", "", "Sound is no longer shared with the technician"],
    ["session.watcher_joined", "Bea joined and may take control", "Bea joined and may take control. They can see the screen, and the activity here shows when they take control"],
    ["session.watcher_joined", "Bea joined", "Bea joined. They can see the screen but cannot control it"],
    ["session.control_taken", "Bea took control", "Bea took control of this PC"],
    ["session.control_released", "Bea", "Bea: watching, not controlling"],
    ["session.watcher_left", "Bea\u2066 left", "Bea left"],
    ["clipboard.read", "12 characters", "Your technician copied the text on your clipboard"],
    ["clipboard.write", "", "Your technician replaced the text on your clipboard"],
    ["file.sent", "Open file: C:\\Users\\me\\report.pdf", "Your technician started copying “C:\\Users\\me\\report.pdf” from this PC"],
    ["file.sent", "Read file: notes.txt", "Your technician started copying “notes.txt” from this PC"],
    ["file.sent", "Open file: ", "Your technician started copying a file from this PC"],
    ["file.sent", "List: C:\\", "Your technician started copying a file from this PC"],
    ["file.received", "Begin file: setup.exe (1024 bytes)", "Your technician started sending “setup.exe” to this PC"],
    ["file.received", "Create directory: Drivers", "Your technician created the folder “Drivers”"],
    ["file.received", "Create directory: ", "Your technician finished sending a file to this PC"],
    ["file.received", "End file", "Your technician finished sending a file to this PC"],
    ["something.new", "Did a \u0007thing", "Did a thing"],
    ["something.new", "", "something.new"],
  ])("%s %j", (kind, detail, text) => {
    expect(activityText(kind, detail)).toBe(text);
  });

  it("names the file a finish event belongs to from the begin event before it", () => {
    let feed = emptyFeed();
    feed = addActivity(feed, "file.received", "Begin file: photo (1).jpg (52 bytes)", 1000);
    feed = addActivity(feed, "clipboard.read", "", 2000);
    feed = addActivity(feed, "file.received", "End file", 3000);
    expect(feed.entries.map((e) => e.text)).toEqual([
      "Your technician finished sending “photo (1).jpg” to this PC",
      "Your technician copied the text on your clipboard",
      "Your technician started sending “photo (1).jpg” to this PC",
    ]);
    // A folder does not replace the file a later finish names.
    feed = addActivity(feed, "file.received", "Create directory: Pictures", 4000);
    feed = addActivity(feed, "file.received", "", 5000);
    expect(feed.entries[0].text).toBe("Your technician finished sending “photo (1).jpg” to this PC");
  });

  it("keeps the newest entries first, six of them, with distinct ids", () => {
    let feed = emptyFeed();
    for (let i = 1; i <= 8; i++) feed = addActivity(feed, "x", `event ${i}`, i * 1000);
    expect(feed.entries.map((e) => e.text)).toEqual(["event 8", "event 7", "event 6", "event 5", "event 4", "event 3"]);
    expect(feed.entries.map((e) => e.at)).toEqual([8000, 7000, 6000, 5000, 4000, 3000]);
    expect(new Set(feed.entries.map((e) => e.id)).size).toBe(6);
  });

  it.each([
    ["Begin file: a.txt (0 bytes)", "a.txt"],
    ["Begin file: a (3 bytes).txt (12 bytes)", "a (3 bytes).txt"],
    ["Begin file: odd\u200bname (7 bytes)", "odd name"],
    ["Begin file: no size", "no size"],
    ["Begin file: (5 bytes)", "(5 bytes)"],
    ["Other: a.txt (1 bytes)", ""],
  ])("the file of %j is %j", (detail, name) => expect(beginFileName(detail)).toBe(name));
});

describe("the recording state of a list of kinds", () => {
  it.each([
    [[], false],
    [["file.sent"], false],
    [["session.recording_on"], true],
    [["session.recording_on", "file.sent"], true],
    [["session.recording_on", "session.recording_off"], false],
    [["session.recording_off", "session.recording_on", "clipboard.read"], true],
  ])("%j", (kinds, on) => expect(recordingState(kinds)).toBe(on));
});
