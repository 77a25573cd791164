/*
 * Rethrows the exception in flight to sort it by type; outside a handler, the bare throw would
 * terminate the program.
 */
#include "core/exceptions.h"

#include "core/message_box.h"
#include "resources/string_table.h"

void ReportCurrentException()
{
    try {
        throw;
    } catch (const stop_exception&) {
        // a stop ends an operation silently
    } catch (const object_description& e) {
        // Must precede std::exception: test_exception is both, and its text is here.
        ShowMessageBox(e.description(), MB_ICONERROR);
    } catch (const std::exception& e) {
        ShowMessageBox(e.what(), MB_ICONERROR);
    } catch (...) {
        ShowMessageBox(LoadStringUtf8(9), MB_ICONERROR);
    }
}

void SwallowCurrentException()
{
    try {
        throw;
    } catch (...) {
    }
}
