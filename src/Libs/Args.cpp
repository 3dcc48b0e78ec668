#include "Libs/Args.h"

#include "Libs/WAllocator.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

Args g_Args = {{0}, {nullptr, nullptr, 0, 0}};

namespace {

// One allocation holding the entry and both texts.
ArgsEntry* NewEntry(std::string_view name, std::string_view value)
{
  const size_t size = sizeof(ArgsEntry) + name.size() + 1 + value.size() + 1;
  auto* entry = static_cast<ArgsEntry*>(WAllocator_Alloc(size));
  if (!entry) return nullptr;
  entry->name = reinterpret_cast<char*>(entry + 1);
  entry->value = entry->name + name.size() + 1;
  name.copy(entry->name, name.size());
  entry->name[name.size()] = '\0';
  value.copy(entry->value, value.size());
  entry->value[value.size()] = '\0';
  return entry;
}

int AddEntry(std::string_view name, std::string_view value)
{
  ArgsEntry* entry = NewEntry(name, value);
  if (!entry) return -1;
  if (LinkedList_AddLast(&g_Args.entries, entry) != 0) {
    WAllocator_Free(entry);
    return -1;
  }
  return 0;
}

void AddArgument(std::string_view argument)
{
  size_t separator = argument.find('=');
  if (separator == std::string_view::npos) separator = argument.find(':');
  if (separator == std::string_view::npos)
    AddEntry(argument, {});
  else
    AddEntry(argument.substr(0, separator), argument.substr(separator + 1));
}

}  // namespace

void Args_Init(int argc, char** argv)
{
  g_Args.empty[0] = '\0';
  LinkedList_Initialize(&g_Args.entries);
  const bool hasPath = argc > 0 && argv && argv[0];
  AddEntry("app_path", hasPath ? argv[0] : ARGS_DEFAULT_APP_PATH);
  for (int i = 0; argv && i < argc; ++i)
    if (argv[i]) AddArgument(argv[i]);
}

int Args_Add(const char* name, const char* value)
{
  if (!name) return -1;
  return AddEntry(name, value ? value : "");
}

ArgsEntry* Args_Get(const char* name)
{
  if (!name) return nullptr;
  for (LinkedListNode* node = g_Args.entries.first; node; node = node->next) {
    auto* entry = static_cast<ArgsEntry*>(node->item);
    if (std::strcmp(entry->name, name) == 0) return entry;
  }
  return nullptr;
}

const char* Args_Read(const char* name)
{
  const ArgsEntry* entry = Args_Get(name);
  return entry ? entry->value : g_Args.empty;
}

int Args_Exist(const char* name) { return Args_Get(name) ? 1 : 0; }

void Args_Dispose()
{
  while (void* entry = LinkedList_RemoveFirst(&g_Args.entries))
    WAllocator_Free(entry);
  LinkedList_Dispose(&g_Args.entries);
}

int kbhit()
{
  termios saved{};
  const bool terminal = tcgetattr(STDIN_FILENO, &saved) == 0;
  if (terminal) {
    termios single = saved;
    single.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    tcsetattr(STDIN_FILENO, TCSANOW, &single);
  }
  const int flags = fcntl(STDIN_FILENO, F_GETFL, 0);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK);

  const int c = std::getchar();

  if (terminal) tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  if (flags >= 0) fcntl(STDIN_FILENO, F_SETFL, flags);

  if (c == EOF) {
    // Nothing waiting (or the end of a pipe): forget the error so later reads try again.
    std::clearerr(stdin);
    return 0;
  }
  std::ungetc(c, stdin);
  return 1;
}
