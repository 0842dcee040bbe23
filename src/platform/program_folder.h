// The folder the program runs from and the application name derived from the executable.
// Every settings, log, data and language file lives below this folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace corvane {

// Folder of /proc/self/exe, or the folder set for testing.
std::filesystem::path ProgramFolder();

// Base name of the executable without its extension ("CorvaneServer"); the name of the
// service, of the program's own INI file and of the manager's IPC endpoint.
std::string ApplicationName();

// Full path of the running executable (or the testing stand-in below).
std::filesystem::path ProgramPath();

// ProgramFolder() / name.
std::filesystem::path ProgramFile(const std::string& name);

// In-process tests point the program at a temporary folder. The application name becomes
// `app_name`, the program path `folder / app_name`.
void SetProgramFolderForTesting(const std::filesystem::path& folder,
                                const std::string& app_name = "CorvaneServer");

// Changes with every SetProgramFolderForTesting: a part that keeps paths below the program
// folder compares it to notice the move without asking for the folder on every call.
uint64_t ProgramFolderGeneration();

}  // namespace corvane
