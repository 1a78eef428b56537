/*
 * Gathers log lines into the instances of one Sources value. A journal export is split and parsed
 * line by line, and its entries go through AddJournalEntries, which adds each to the instance
 * named after its unit or creates that instance first. A console log becomes a new instance under
 * a name not yet taken. Both ways look names up through Find, so names must stay unique for lines
 * to reach the right instance.
 */
#include "sources.h"

namespace rjlink::status {

namespace {

Instance* Find(Sources* sources, std::string_view name) {
  for (Instance& i : sources->instances)
    if (i.name == name) return &i;
  return nullptr;
}

// The views point into `text`, which must outlive them. A final line feed adds no empty line:
// "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

void AddJournalEntries(const std::vector<JournalEntry>& entries,
                       std::int64_t (*toLocal)(std::int64_t), Sources* sources) {
  for (const JournalEntry& entry : entries) {
    std::optional<InstanceEntry> mine = InstanceEntryOf(entry, toLocal);
    if (!mine) continue;
    // Looked up afresh for each entry, because emplace_back below may move the elements and leave
    // older pointers dangling.
    Instance* instance = Find(sources, mine->unit);
    if (!instance)
      instance =
          &sources->instances.emplace_back(Instance{mine->unit, UnitDirectory(mine->unit), {}});
    instance->lines.push_back(std::move(mine->line));
  }
}

void AddJournalExport(std::string_view text, std::int64_t (*toLocal)(std::int64_t),
                      Sources* sources) {
  std::vector<JournalEntry> entries;
  for (std::string_view line : SplitLines(text)) {
    if (line.empty()) continue;
    JournalEntry entry;
    if (!ParseJournalLine(line, &entry)) {
      ++sources->unreadableEntries;
      continue;
    }
    entries.push_back(std::move(entry));
  }
  AddJournalEntries(entries, toLocal, sources);
}

std::string AddConsoleLog(std::string_view name, std::string_view fallback, std::string directory,
                          std::string_view text, Sources* sources) {
  std::string chosen(name);
  if (Find(sources, chosen)) chosen = std::string(fallback);
  // The fallback itself is tested first: with "b.log" and "b.log #2" taken, n goes on to 3 and
  // "b.log #3" is chosen.
  for (int n = 2; Find(sources, chosen); ++n)
    chosen = std::string(fallback) + " #" + std::to_string(n);
  Instance instance{chosen, std::move(directory), {}, true};
  for (std::string_view line : SplitLines(text))
    instance.lines.push_back(LogLine{"", std::nullopt, std::string(line), false});
  sources->instances.push_back(std::move(instance));
  return chosen;
}

std::string DirectoryOf(std::string_view absolutePath) {
  const std::size_t slash = absolutePath.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(absolutePath.substr(0, slash));
}

std::string ConsoleLogName(std::string_view absolutePath) {
  const std::string directory = DirectoryOf(absolutePath);
  if (directory == "/" || directory == ".") {
    return std::string(absolutePath.substr(absolutePath.rfind('/') + 1));
  }
  return directory.substr(directory.rfind('/') + 1);
}

}  // namespace rjlink::status
