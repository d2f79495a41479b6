// The Python worker that keeps one LibreOffice process warm (office_worker.py, built in).
#pragma once

namespace tamsel::convert {

// The worker's source text, written into the converter's work folder when it starts.
extern const char kWorkerScript[];

}  // namespace tamsel::convert
