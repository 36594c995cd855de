// Build settings baked into the page script (see vite.config.ts).
declare const __QUORVEL_VERSION__: string;
declare const __QUORVEL_CONNECTIVITY_CHECK_URL__: string;
declare const __QUORVEL_SPEED_TEST_URL__: string;

// The program's version: the same build constant the executable reports.
export const APP_VERSION: string = __QUORVEL_VERSION__;
// Outside endpoints of the network monitor; empty when the build sets none.
export const CONNECTIVITY_CHECK_URL: string = __QUORVEL_CONNECTIVITY_CHECK_URL__;
export const SPEED_TEST_URL: string = __QUORVEL_SPEED_TEST_URL__;
