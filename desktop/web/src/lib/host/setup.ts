// The Host setup program's download link and the PowerShell script that an
// administrator or a management tool runs on a PC to install it. The script
// runs as SYSTEM, so nothing from the server reaches it as code: the token
// must be a plain word and every text inside single quotes has its quotes
// doubled.

export const COMPANY = "CALDRITH LIMITED";

const TOKEN = /^[A-Za-z0-9_-]+$/;

export const INVALID_TOKEN = "The server sent an enrollment token that cannot be used in a file name.";

// The token travels in the file name, which the Host reads when it installs.
export function hostSetupName(token?: string | null): string {
  if (token == null) return "Velmora-Host-Setup.exe";
  if (!TOKEN.test(token)) throw new Error(INVALID_TOKEN);
  return `Velmora-Host-Setup-${token}.exe`;
}

export function hostSetupLink(server: string, token?: string | null): string {
  return `${server.replace(/\/+$/, "")}/downloads/${hostSetupName(token)}`;
}

// PowerShell ends a single-quoted string at any of its four single quotes; doubled, each is one quote.
export function singleQuoted(text: string): string {
  return `'${text.replace(/['\u2018\u2019\u201a\u201b]/g, (q) => q + q)}'`;
}

// A comment stays one line: control characters and line separators become spaces.
export function oneLine(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f\u2028\u2029]/g, " ");
}

export interface ScriptInput {
  link: string;
  token?: string | null;
  clientName: string;
  until: string;
  reusable: boolean;
}

export function deploymentScript(input: ScriptInput): string {
  const enrolling = input.token != null;
  const setupName = hostSetupName(input.token);
  const client = oneLine(input.clientName);
  const until = oneLine(input.until);
  const lines = enrolling
    ? [
      `# Velmora Host for ${client}: installs the Host and enrolls this PC into ${client}.`,
      "# Run as SYSTEM (or as an administrator). " + (input.reusable
        ? `Works on every PC until ${until}, or until the deployment key is revoked.`
        : `Works on one PC, until ${until}.`),
    ]
    : [
      "# Velmora Host, not enrolled: installs the Host; the PC is listed under Unassigned.",
      "# Run as SYSTEM (or as an administrator). Connect with the code the PC shows until you enroll it into a client.",
    ];
  lines.push(
    "# A PC that already has the Host is updated and stays enrolled where it is.",
    "$ErrorActionPreference = 'Stop'",
    "$ProgressPreference = 'SilentlyContinue'",
    "$principal = New-Object Security.Principal.WindowsPrincipal([Security.Principal.WindowsIdentity]::GetCurrent())",
    "if (-not $principal.IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)) {",
    "    throw 'Run this script as SYSTEM or as an administrator.'",
    "}",
    "[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12",
    `$link = ${singleQuoted(input.link)}`,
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
  );
  if (enrolling) lines.push("    # Keep this name: the Host setup reads the enrollment from it.");
  lines.push(
    `    $setup = Join-Path $dir ${singleQuoted(setupName)}`,
    "    Invoke-WebRequest -UseBasicParsing -Uri $link -OutFile $setup",
    "    $signature = Get-AuthenticodeSignature -FilePath $setup",
    `    if ($signature.Status -ne 'Valid' -or -not $signature.SignerCertificate.Subject.StartsWith(${singleQuoted(`CN=${COMPANY},`)}, [StringComparison]::Ordinal)) {`,
    `        throw (${singleQuoted(`The downloaded installer is not validly signed by ${COMPANY} (`)} + $signature.Status + ').')`,
    "    }",
    "    $run = Start-Process -FilePath $setup -ArgumentList '/S' -Wait -PassThru",
    "    if ($run.ExitCode -ne 0) {",
    "        throw ('Velmora Host setup exited with code ' + $run.ExitCode + '.')",
    "    }",
    "    'Velmora Host installed.'",
    "} finally {",
    "    Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue",
    "}",
  );
  return lines.map((l) => `${l}\r\n`).join("");
}
