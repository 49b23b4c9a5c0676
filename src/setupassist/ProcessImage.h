// Running processes by image name, the file name of the program a process runs, as an
// installer names the programs it is about to replace.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The image name of process pid: the file name of its executable, " (deleted)" dropped (a
// program whose file was replaced keeps running), or, where the executable link cannot be
// read (another user's process), the file name of its argv[0]. False when it has neither:
// kernel threads, zombies, processes gone.
bool ReadImageName(pid_t pid, std::string* name);

inline constexpr std::size_t kMaxProcessesPerName = 40;

// The processes whose image name is name, ASCII case ignored. False when /proc cannot be
// listed or more than kMaxProcessesPerName processes match.
bool FindProcessIdsByName(std::string_view name, std::vector<pid_t>* pids);
