// The payload part of the engine while it is built without the container reader: listing and
// extracting are refused.
#include "engine/engine.h"

DWORD EnginePayload(LPCWSTR, LPCWSTR, LPCWSTR) { return ERROR_CALL_NOT_IMPLEMENTED; }
