/*
 * Exports registry keys into text files and adds a report item for each file that also yields a
 * size. CollectRegistryItems goes through the numbered configuration entries first and counts the
 * items it adds; only if that count stays 0 does it export the default key. Both ways share the
 * two helpers.
 */
#include "registry/registry_items.h"

namespace vx {
namespace {

// True with the file's size text when the key exported into a file that sizes.
bool ExportAndSize(const std::u16string& key_path, const std::u16string& file, CollectHost& host,
                   const RegistryExportFunction& export_key, std::u16string* size_text) {
  // The order matters: the file to be sized is the result of the export.
  return export_key(key_path, file) && host.FormatFileSizeText(file, size_text);
}

void AppendTextItem(const std::u16string& file, std::u16string description, std::u16string size_text,
                    ReportItemList& items) {
  ReportItem item;
  item.path = file;
  item.description = std::move(description);
  item.size_text = std::move(size_text);
  item.type_text = kTextDocumentType;
  items.Append(std::move(item));
}

}  // namespace

void CollectRegistryItems(ConfigSource& config, const std::u16string& log_folder, CollectHost& host,
                          const RegistryExportFunction& export_key, ReportItemList& items) {
  int added = 0;
  ReadNumberedSection(config, kRegistrySection, kRegistryKeyPrefix, 2,
                      [&](int number, const std::vector<std::u16string>& fields) {
                        const std::u16string file = log_folder + NumberedKey(kRegistryKeyPrefix, number) + u".txt";
                        std::u16string size_text;
                        // This ends one entry only; the scan goes on with the next number.
                        if (!ExportAndSize(fields[0], file, host, export_key, &size_text)) return;
                        AppendTextItem(file, fields[1], std::move(size_text), items);
                        ++added;
                      });
  // Entries that were read but all failed also leave 0 here and lead to the default key.
  if (added > 0) return;
  const std::u16string file = log_folder + kDefaultRegistryFileName;
  std::u16string size_text;
  if (!ExportAndSize(kDefaultRegistryKey, file, host, export_key, &size_text)) return;
  AppendTextItem(file, host.LoadDescription(kDefaultRegistryDescriptionId), std::move(size_text), items);
}

}  // namespace vx
