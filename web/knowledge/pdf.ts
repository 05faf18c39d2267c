// pdf.js for the page: its own lazy chunk, fetched when the first PDF of the run is
// attached, with its worker module served from the page's own embedded assets (a
// content-hashed file under /assets/), which the page's policy admits as 'self'.
import type { PdfLib } from "./intake";

let loading: Promise<PdfLib> | undefined;

/** pdf.js with its worker source set; loaded once, tried again after a failed load. */
export function loadPdfLib(): Promise<PdfLib> {
  loading ??= (async () => {
    const [lib, worker] = await Promise.all([
      import("pdfjs-dist"),
      import("pdfjs-dist/build/pdf.worker.min.mjs?url"),
    ]);
    lib.GlobalWorkerOptions.workerSrc = worker.default;
    return lib as unknown as PdfLib;
  })().catch((error: unknown) => {
    loading = undefined;
    throw error;
  });
  return loading;
}
