#include "relays/switching.h"

#include <mutex>
#include <string>

#include "core/config.h"
#include "core/lifecycle.h"
#include "text/lower_case.h"

namespace relaisd {

bool isReserveProtected(std::string_view name) {
    return toLowerUtf8(name).find("reserve") != std::string::npos;
}

namespace {

// The first entry with the ID; later duplicates are never touched.
RelaisConf* findEntry(int32_t id) {
    for (RelaisConf& r : config.Relais)
        if (r.ID == id) return &r;
    return nullptr;
}

// The toggle rules on one entry, `mutex` held by the caller.
void toggleLocked(RelaisConf* entry, int32_t id, const RelayOutputs& outputs) {
    if (isReserveProtected(entry->Name)) {
        outputs.print("[⚠️] Schalten blockiert: '" + entry->Name + "' (ID " + std::to_string(id) +
                      ") ist als Reserve geschützt!\n");
        return;
    }

    if (id == 1) {
        // The flag records the pin: only a drive that worked changes it.
        Status driven = outputs.driveMainSwitch(entry->State ? Level::Low : Level::High);
        if (driven) {
            entry->State = !entry->State;
        } else {
            outputs.print("[❌] Fehler beim Schalten des Hauptschalters: " + driven.error().text + "\n");
        }
        return;
    }

    entry->State = !entry->State;

    if (entry->State) {
        // Exclusive mode: at most one card relay on. The main switch, IDs below
        // 1 and further entries sharing `id` stay as they are.
        for (RelaisConf& r : config.Relais) {
            if (r.ID >= 2 && r.ID != id) r.State = false;
        }
        outputs.print("[🔄] Exklusiv-Modus: Relais ID " + std::to_string(id) +
                      " aktiviert. Alle anderen USB-Relais wurden ausgeschaltet.\n");
    }

    if (Status sent = outputs.updateCard(); !sent) {
        outputs.print("[❌] Fehler beim Schalten der USB-Relais: " + sent.error().text + "\n");
    }
}

}  // namespace

void toggleRelais(int32_t id, const RelayOutputs& outputs) {
    std::lock_guard lock(mutex);
    if (RelaisConf* entry = findEntry(id)) toggleLocked(entry, id, outputs);
}

void setRelais(int32_t id, bool on, const RelayOutputs& outputs) {
    std::lock_guard lock(mutex);
    RelaisConf* entry = findEntry(id);
    if (entry && entry->State != on) toggleLocked(entry, id, outputs);
}

void toggleRelaisCallback(int32_t id) {
    static const RelayOutputs real;
    toggleRelais(id, real);
}

void setRelaisCallback(int32_t id, bool on) {
    static const RelayOutputs real;
    setRelais(id, on, real);
}

namespace {

std::vector<RelaisData> snapshotLocked() {
    std::vector<RelaisData> out;
    out.reserve(config.Relais.size());
    for (const RelaisConf& r : config.Relais) out.push_back({r.ID, r.Name, r.State});
    return out;
}

}  // namespace

std::vector<RelaisData> getRelaisStateCallback() {
    std::lock_guard lock(mutex);
    return snapshotLocked();
}

std::optional<std::vector<RelaisData>> tryGetRelaisStateCallback() {
    std::unique_lock lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    return snapshotLocked();
}

}  // namespace relaisd
