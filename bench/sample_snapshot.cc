/*
 * Builds a snapshot in memory and encodes it as JSON. The result depends on the two counts alone,
 * so runs are comparable, and ids count up from 0, so the last to-do is "task-" with the count
 * less one.
 */
#include "sample_snapshot.h"

#include "widget_store/records.h"

namespace vondrel::bench {

std::string sampleSnapshotJson(std::size_t tasks, std::size_t notes) {
  VondrelWidgetSnapshot snapshot{1, "2025-03-14T08:30:00Z", "de", {}, std::vector<VondrelWidgetNote>{}};
  for (std::size_t i = 0; i < tasks; ++i) {
    // The remainders vary the records: to-do 0 has no date and a true flag, to-do 7 has a date, a
    // true flag and the number 3.
    snapshot.tasks.push_back({"task-" + std::to_string(i), "Einkauf für das Wochenende / Nr. " + std::to_string(i),
                              i % 3 ? std::optional<std::string>("2025-03-15T09:00:00Z") : std::nullopt, i % 7 == 0,
                              static_cast<std::int64_t>(i % 4), std::nullopt});
  }
  for (std::size_t i = 0; i < notes; ++i) {
    snapshot.notes->push_back({"note-" + std::to_string(i), "Besprechung Projekt Ärger",
                               "Kurze Zusammenfassung der Punkte, die wir am Montag besprochen haben.",
                               "2025-03-13T10:00:00Z"});
  }
  return encodeSnapshot(snapshot);
}

}  // namespace vondrel::bench
