// Runs the agent's KWin script in a stand-in for KWin's script engine: a
// workspace object of the Plasma version given ("5" or "6") and a callDBus
// that records. Prints the recorded calls as JSON lines.
const fs = require('fs');
const vm = require('vm');

const [scriptPath, plasma] = process.argv.slice(2);
const handlers = [];
const signal = {connect: (f) => handlers.push(f)};
const editor = {resourceClass: 'code', desktopFileName: 'code'};
const browser = {resourceClass: 'firefox', desktopFileName: 'firefox'};
const workspace = plasma === '6' ? {windowActivated: signal, activeWindow: editor}
                                 : {clientActivated: signal, activeClient: editor};
const calls = [];
const callDBus = (...args) => calls.push(args);

vm.runInNewContext(fs.readFileSync(scriptPath, 'utf8'), {workspace, callDBus});
for (const window of [browser, null]) handlers.forEach((h) => h(window));
for (const c of calls) console.log(JSON.stringify(c));
