/*
 * Maps an event to its printable name by using the variant's index as a position in a constant
 * table.
 */
#include "bx_player/loop/events.hpp"

#include <array>

namespace bx_player::runtime {

namespace {

// The order must follow the alternatives of RuntimeEvent exactly: Stop is the fourth there, index
// 3, and so the fourth here. A new event kind needs its name at the same position; two swapped
// names still compile and mislabel both kinds.
constexpr std::array<std::string_view, std::variant_size_v<RuntimeEvent>> names{
    "RenderMessage",      "RendererLoaded",    "NetworkChanged",     "Stop",
    "ZoneMessage",        "ZonesLoaded",       "ViewsReady",         "CalibrationSave",
    "BoothPointer",       "BoothAttach",       "LocalCommand",       "ExtensionsChanged",
    "WidgetMedia",        "SoundEnded",        "SessionStarted",     "ClockSamples",       "ManifestAnswer",
    "LanManifest",        "DataAnswer",        "ProgramAnswer",      "SessionMediaAnswer",
    "ZoneFetchAnswer",    "ZoneMediaAnswer",   "HeartbeatAnswer",    "DueAnswer",
    "SyncAnswer",         "CommandsDone",      "CommandsRecorded",   "DeviceCommandDone",  "PlayedAnswer",
    "SensorKeysAnswer",   "ReadingsAnswer",    "InputTokenAnswer",   "SensorTokenAnswer",
    "CalibrationAnswer",  "BoothPhotoUploaded", "RealtimeMessage",   "PresenceLeave",
    "RealtimeState",      "LanSyncMessage",    "LanInput",           "CloudInput",
    "LiveLineTick",       "SelectShow",        "FetchReport",        "CacheChanged",
    "StagedReady",        "SensorReading",     "Presence",           "CameraStatus",
    "BoothStatus",        "HandFrame",         "CalibrationFrame",   "CameraTargetStatus",
    "SensorShotReply",    "SensorChannelRefused", "SensingLink",     "SensingStill",
    "SensingPreview",     "BoothEvent",        "StoryStep",          "StoryStepSynced",
    "AudioAction",        "Wake",
    "StreamInputEvent",
};

}  // namespace

// Missing names leave empty entries at the end, which this catches; surplus names already fail to
// compile because the array's size is fixed.
static_assert(!names.back().empty(), "one name per event kind");

// The view points at a string literal, so it stays valid after the event is gone.
std::string_view event_name(const RuntimeEvent& event) { return names[event.index()]; }

}  // namespace bx_player::runtime
