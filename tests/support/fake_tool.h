#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

namespace fs = std::filesystem;

// A scriptable stand-in for an external tool (yt-dlp, aria2c, ffmpeg, ...).
//
// install_fake_tool(folder, name, script) copies the fake-tool executable to
// folder/name (mode 0755) and writes `script` to folder/"<name>.script". Each
// run of folder/name first appends its arguments (argv[1..], not the program
// path) as one JSON array line to folder/"<name>.argv", then runs the script
// from top to bottom and exits 0 at its end. Changing the script file changes
// the next run.
//
// Script language: one command per line; blank lines and lines starting with
// "#" are skipped. TEXT is the rest of the line after one space.
//   out TEXT          write TEXT and a line feed to standard output
//   err TEXT          write TEXT and a line feed to standard error
//   outcr TEXT        write TEXT and a carriage return (no line feed) to stdout
//   errcr TEXT        the same on standard error
//   outraw TEXT       write TEXT as it is (no terminator) to standard output
//   sleep MS          sleep MS milliseconds
//   exit CODE         end now with exit status CODE
//   kill SIGNAL       end now by the signal number SIGNAL (sent to itself)
//   grandchild SECS   start a process that keeps stdout/stderr open and
//                     sleeps SECS seconds (it lives on after the tool exits)
//   pidfile PATH      write the tool's process id to PATH
//   file PATH TEXT    create or replace PATH (parent folders created) with
//                     TEXT; PATH is the first word as written (a space in it
//                     is written "\x20"; substituted values may hold spaces)
//   env NAME...       append one JSON object line to folder/"<name>.env" with
//                     each named variable's value (null when unset)
//   when ARG          run the lines up to the matching "end" only when some
//                     argument equals ARG exactly
//   unless ARG        ... only when no argument equals ARG
//   whenrun N         ... only on the N-th run (1-based, counted in .argv)
//   end               closes the innermost when/unless/whenrun
// Escapes in TEXT and PATH: \n \r \t \\ and \xHH (one byte, so invalid
// UTF-8 can be printed). Substitutions in TEXT and PATH:
//   {arg:N}      the N-th argument (1-based; empty when missing)
//   {last}       the last argument
//   {after:OPT}  the argument that follows the first argument equal to OPT
//   {env:NAME}   the variable's value (empty when unset)
//   {run}        this run's number
//   {pid}        the tool's process id
//   {{ and }}    literal braces
fs::path install_fake_tool(const fs::path& folder, const std::string& name,
                           const std::string& script);

// Path of the built fake-tool executable.
fs::path fake_tool_binary();

// The recorded argument lists of folder/name, one per run, oldest first.
std::vector<std::vector<std::string>> fake_tool_runs(const fs::path& folder,
                                                     const std::string& name);

// The recorded environment lines of folder/name, one JSON object text per
// "env" command run.
std::vector<std::string> fake_tool_env(const fs::path& folder, const std::string& name);

}  // namespace testsupport
