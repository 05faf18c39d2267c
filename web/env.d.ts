declare module "@settings" {
  const settings: unknown;
  export default settings;
}
