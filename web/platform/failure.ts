// The one way the page puts a failure into words, whatever threw or rejected.

/**
 * The text of a failure: its message, or the rejection itself when the native
 * bridge rejected with plain text.
 */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "object" && error !== null && "message" in error) {
    return String((error as { message: unknown }).message);
  }
  return String(error);
}
