// Node's built-in URL over the same inputs as url_bench: prints URLs per second for each set.
import { readFileSync } from 'node:fs';

const [dataPath, typicalPath] = process.argv.slice(2);
const data = JSON.parse(readFileSync(dataPath, 'utf8'))
    .filter((entry) => typeof entry === 'object')
    .map((entry) => ({ input: entry.input, base: entry.base ?? undefined }));
const typical = readFileSync(typicalPath, 'utf8').split('\n').filter((line) => line.length > 0)
    .map((input) => ({ input, base: undefined }));

function measure(name, inputs) {
    let sink = 0;
    const pass = () => {
        for (const { input, base } of inputs) {
            try {
                sink += new URL(input, base).href.length;
            } catch {
                sink += 1;
            }
        }
    };
    for (let i = 0; i < 200; ++i) pass(); // warm up the JIT
    // Five timed rounds of about a second; the median resists the noise of a shared machine.
    const rounds = [];
    for (let round = 0; round < 5; ++round) {
        let passes = 0;
        const cpuStart = process.cpuUsage();
        const start = process.hrtime.bigint();
        let elapsed = 0n;
        while (elapsed < 1_000_000_000n) {
            for (let i = 0; i < 20; ++i) pass();
            passes += 20;
            elapsed = process.hrtime.bigint() - start;
        }
        const cpu = process.cpuUsage(cpuStart);
        rounds.push({
            wall: (passes * inputs.length) / (Number(elapsed) / 1e9),
            cpu: (passes * inputs.length) / ((cpu.user + cpu.system) / 1e6),
        });
    }
    const median = (key) => rounds.map((r) => r[key]).sort((a, b) => a - b)[2];
    // Prints: set name, URLs per wall-clock second, URLs per second of process CPU time.
    console.log(`${name} ${median('wall').toFixed(0)} ${median('cpu').toFixed(0)} ${sink % 7}`);
}

measure('data_file', data);
measure('typical', typical);
