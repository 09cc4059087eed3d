/*
 * Appends "control" directly, so the data folder must end with a separator.
 */
#include "service/ControlChannel.h"

#include "engine/ReflectorsU.h"

std::string TControlChannel::DefaultPath() {
    return TReflectors::GetDataFolder() + "control";
}
