import { describe, expect, it } from "vitest";
import { INVALID_TOKEN, deploymentScript, hostSetupLink, hostSetupName, singleQuoted } from "../../../../../desktop/web/src/lib/host/setup";

// The script for one PC of the client "Acme", line by line.
const GOLDEN = [
  "# Velmora Host for Acme: installs the Host and enrolls this PC into Acme.",
  "# Run as SYSTEM (or as an administrator). Works on one PC, until 5 Jan 2027, 10:30.",
  "# A PC that already has the Host is updated and stays enrolled where it is.",
  "$ErrorActionPreference = 'Stop'",
  "$ProgressPreference = 'SilentlyContinue'",
  "$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())",
  "if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {",
  "    throw 'Run this script as SYSTEM or as an administrator.'",
  "}",
  "[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12",
  "$link = 'https://support.example/downloads/Velmora-Host-Setup-tok_EN-9.exe'",
  "# A new folder only SYSTEM and Administrators can write to, so nothing can swap the file before it runs.",
  "$dir = Join-Path $env:ProgramData ('Velmora-Deploy-' + [guid]::NewGuid().ToString('N'))",
  "$acl = New-Object System.Security.AccessControl.DirectorySecurity",
  "$acl.SetSecurityDescriptorSddlForm('D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)')",
  "if ($PSVersionTable.PSEdition -eq 'Core') {",
  "    [System.IO.FileSystemAclExtensions]::Create([System.IO.DirectoryInfo]::new($dir), $acl)",
  "} else {",
  "    [System.IO.Directory]::CreateDirectory($dir, $acl) | Out-Null",
  "}",
  "try {",
  "    # Keep this name: the Host setup reads the enrollment from it.",
  "    $setup = Join-Path $dir 'Velmora-Host-Setup-tok_EN-9.exe'",
  "    Invoke-WebRequest -UseBasicParsing -Uri $link -OutFile $setup",
  "    $signature = Get-AuthenticodeSignature -FilePath $setup",
  "    if ($signature.Status -ne 'Valid' -or -not $signature.SignerCertificate.Subject.StartsWith('CN=CALDRITH LIMITED,', [StringComparison]::Ordinal)) {",
  "        throw ('The downloaded installer is not validly signed by CALDRITH LIMITED (' + $signature.Status + ').')",
  "    }",
  "    $run = Start-Process -FilePath $setup -ArgumentList '/S' -Wait -PassThru",
  "    if ($run.ExitCode -ne 0) {",
  "        throw ('Velmora Host setup exited with code ' + $run.ExitCode + '.')",
  "    }",
  "    'Velmora Host installed.'",
  "} finally {",
  "    Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue",
  "}",
];

const TOKEN = "tok_EN-9";
const enrolling = { link: hostSetupLink("https://support.example", TOKEN), token: TOKEN, clientName: "Acme", until: "5 Jan 2027, 10:30", reusable: false };
const lines = (script: string) => {
  expect(script.endsWith("\r\n")).toBe(true);
  expect(script.replace(/\r\n/g, "")).not.toMatch(/[\r\n]/);
  return script.slice(0, -2).split("\r\n");
};

describe("host setup name and link", () => {
  it.each([
    ["https://support.example", "https://support.example/downloads/Velmora-Host-Setup-abc.exe"],
    ["https://support.example///", "https://support.example/downloads/Velmora-Host-Setup-abc.exe"],
  ])("origin %s gives one slash before downloads", (server, link) => {
    expect(hostSetupLink(server, "abc")).toBe(link);
  });

  it("without a token names the plain setup program", () => {
    expect(hostSetupName()).toBe("Velmora-Host-Setup.exe");
    expect(hostSetupName(null)).toBe("Velmora-Host-Setup.exe");
    expect(hostSetupLink("https://s.example/")).toBe("https://s.example/downloads/Velmora-Host-Setup.exe");
  });

  it.each(["", "a'b", "a b", "a/../b", "a.exe", "tok\r\nWrite-Host x", "t\u00f6k", "$(calc)"])("refuses the token %j", (token) => {
    expect(() => hostSetupName(token)).toThrow(INVALID_TOKEN);
    expect(() => hostSetupLink("https://s.example", token)).toThrow(INVALID_TOKEN);
    expect(() => deploymentScript({ ...enrolling, token })).toThrow(INVALID_TOKEN);
  });
});

describe("deployment script", () => {
  it("for one PC of a client is the golden script", () => {
    expect(lines(deploymentScript(enrolling))).toEqual(GOLDEN);
  });

  it("for a deployment key says it works on every PC until revoked", () => {
    const got = lines(deploymentScript({ ...enrolling, reusable: true }));
    expect(got[1]).toBe("# Run as SYSTEM (or as an administrator). Works on every PC until 5 Jan 2027, 10:30, or until the deployment key is revoked.");
    expect([got[0], ...got.slice(2)]).toEqual([GOLDEN[0], ...GOLDEN.slice(2)]);
  });

  it("without a token installs the plain setup and has no enrolment comment", () => {
    const link = hostSetupLink("https://support.example//");
    const got = lines(deploymentScript({ link, clientName: "", until: "", reusable: false }));
    expect(got.slice(0, 2)).toEqual([
      "# Velmora Host, not enrolled: installs the Host; the PC is listed under Unassigned.",
      "# Run as SYSTEM (or as an administrator). Connect with the code the PC shows until you enroll it into a client.",
    ]);
    expect(got).toContain("$link = 'https://support.example/downloads/Velmora-Host-Setup.exe'");
    expect(got).toContain("    $setup = Join-Path $dir 'Velmora-Host-Setup.exe'");
    expect(got.join("\n")).not.toContain("Keep this name");
    const plain = GOLDEN.slice(2).filter((l) => !l.includes("Keep this name")).map((l) => l.replace("-tok_EN-9.exe", ".exe"));
    expect(got.slice(2)).toEqual(plain);
  });

  it.each([
    ["a line break", "Acme\r\nRemove-Item C:\\ -Recurse", "Acme  Remove-Item C:\\ -Recurse"],
    ["separators and controls", "A\u2028B\u2029C\u0000D\u007fE\tF", "A B C D E F"],
  ])("a client name with %s stays inside its comment line", (_, clientName, shown) => {
    const got = lines(deploymentScript({ ...enrolling, clientName }));
    expect(got[0]).toBe(`# Velmora Host for ${shown}: installs the Host and enrolls this PC into ${shown}.`);
    expect(got.slice(1)).toEqual(GOLDEN.slice(1));
  });

  it("doubles every single quote of the link, so the link cannot end its string", () => {
    const link = "https://o'brien.example/downloads/Velmora-Host-Setup.exe'; Remove-Item C:\\ #";
    const got = lines(deploymentScript({ link, clientName: "", until: "", reusable: false }));
    expect(got).toContain("$link = 'https://o''brien.example/downloads/Velmora-Host-Setup.exe''; Remove-Item C:\\ #'");
  });
});

describe("single-quoted PowerShell text", () => {
  it.each([
    ["plain", "'plain'"],
    ["it's", "'it''s'"],
    ["''", "''''''"],
    // PowerShell takes the typographic single quotes as quotes too.
    ["a\u2018b\u2019c\u201ad\u201be", "'a\u2018\u2018b\u2019\u2019c\u201a\u201ad\u201b\u201be'"],
  ])("%j", (text, quoted) => {
    expect(singleQuoted(text)).toBe(quoted);
  });
});
