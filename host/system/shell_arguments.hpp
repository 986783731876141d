#pragma once
// How the System folder's cmd.exe and powershell.exe read their arguments. Their callers split a
// Windows command line into these arguments by the Windows rules (process::split_command_line),
// and the console runs hand cmd.exe what its /s switch leaves of the text, so a program only
// reads the switches and takes the command text that follows them. The command text runs with
// /bin/sh; the program that runs it is always /bin/sh, never a word of the text.

#include <string>
#include <string_view>
#include <vector>

namespace velmora::system_folder {

struct ShellRun {
    enum class Kind : unsigned char { command, interactive, help, refused };
    Kind kind = Kind::interactive;
    std::string text;  // command: the text for /bin/sh -c; refused: why
};

// cmd.exe [/d] [/s] [/q] [/a|/u] [/e:on|off] [/f:on|off] [/v:on|off] [/x|/y] [/c TEXT]. The text
// is the rest after /c: one argument as it is, several joined by blanks (one holding a blank or
// a tab enclosed in double quotes, as it stood on the command line), then put through
// `cmd_text_for_sh`. Without /c it is the interactive console.
ShellRun read_cmd_arguments(const std::vector<std::string>& args);

// powershell.exe [-NoLogo] [-NoProfile] [-NonInteractive] [-InputFormat F] [-OutputFormat F]
// [-ExecutionPolicy P] [-WindowStyle S] [-Command] TEXT...: as PowerShell does, the arguments
// from -Command (or from the first that is no switch) on, joined by blanks, are the text.
ShellRun read_powershell_arguments(const std::vector<std::string>& args);

// cmd.exe's escape character in a text for /bin/sh: outside double quotes "^" takes the
// character after it literally (written with sh's backslash) and a "^" that ends the text is
// dropped; inside double quotes it is an ordinary character, as in sh.
std::string cmd_text_for_sh(std::string_view text);

}  // namespace velmora::system_folder
