// The interface's build defines this; the service's bundle and tests define it too.
declare const __APP_VERSION__: string;
