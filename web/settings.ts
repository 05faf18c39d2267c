// The build's settings (config/settings.<profile>.json), compiled into the page.
import settings from "@settings";

export interface Settings {
  profile: string;
  bundleId: string;
  authors: string;
  chatServiceUrl: string;
  cloudBase: string;
  makerDomain: string;
  identityToolkitBase: string;
  secureTokenBase: string;
  identityApiKey: string;
  modelHub: string;
  modelHubFilesDomain: string;
  rawFileHost: string;
  updateEndpoint: string;
  updatePubkey: string;
  /** The facts block of the local model's identity prompt: the deployment's own facts, one "- " line each. */
  localModelFacts: string;
}

export const SETTINGS: Readonly<Settings> = settings as Settings;
/** The default backend URL of the chat service. */
export const DEFAULT_BACKEND_URL = SETTINGS.chatServiceUrl;
/** The https base address of the maker's site. */
export const CLOUD_BASE = SETTINGS.cloudBase;
/** The maker's domain as the interface names it (the host of CLOUD_BASE in a release build). */
export const MAKER_DOMAIN = SETTINGS.makerDomain;
