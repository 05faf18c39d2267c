// Queries about the application's windows and displays. Positions and sizes are
// physical pixels.
import { invoke } from "./invoke";

export interface PhysicalPosition {
  x: number;
  y: number;
}
export interface PhysicalSize {
  width: number;
  height: number;
}
export interface MonitorInfo {
  name: string | null;
  position: PhysicalPosition;
  size: PhysicalSize;
  scaleFactor: number;
}

/** The mouse pointer, measured from the top-left corner of the main display. */
export function cursorPosition(): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>("plugin:window|cursor_position");
}

export function primaryMonitor(): Promise<MonitorInfo | null> {
  return invoke<MonitorInfo | null>("plugin:window|primary_monitor");
}

export function availableMonitors(): Promise<MonitorInfo[]> {
  return invoke<MonitorInfo[]>("plugin:window|available_monitors");
}

/** The labels of the application's windows. */
export function windowLabels(): Promise<string[]> {
  return invoke<string[]>("plugin:window|get_all_windows");
}

/** The calling window's scale factor, or that of the window labelled `label`. */
export function scaleFactor(label?: string): Promise<number> {
  return invoke<number>("plugin:window|scale_factor", label ? { label } : {});
}

export function innerSize(label?: string): Promise<PhysicalSize> {
  return invoke<PhysicalSize>("plugin:window|inner_size", label ? { label } : {});
}

export function outerPosition(label?: string): Promise<PhysicalPosition> {
  return invoke<PhysicalPosition>("plugin:window|outer_position", label ? { label } : {});
}

export function isVisible(label?: string): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_visible", label ? { label } : {});
}

export function isFocused(label?: string): Promise<boolean> {
  return invoke<boolean>("plugin:window|is_focused", label ? { label } : {});
}
