// The Watchdog's sentences in the user's language: the table lives below the Watchdog, with the Jobs page.
export { errorMessage, watchdogMessage } from "../../jobs/watchdog-messages";
