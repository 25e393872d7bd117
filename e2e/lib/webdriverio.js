// The one part of WebDriver's client the harness uses, as scripts/deps.sh bundles it (see session.js).
export { remote } from 'webdriverio';
