<?php
/*
 * qzsync.php: a sample attendance web application for rjlink, the server
 * script that rjlink calls, in plain PHP (8.0 or later) with PDO SQLite and
 * iconv.
 *
 * It shows the server side of the protocol by example. rjlink sends plain
 * HTTP/1.0 GET requests to  <serverUrl>qzsync.php?prikaz=<n>&...  and reads
 * the reply body as text lines (LF or CR LF). A reply body of 30 bytes or
 * less counts as no reply at all, so every reply that must be acted on is
 * longer than that.
 *
 *   prikaz=1  tables query. Reply: one line per employee
 *                 index|chip|pin|category|balance
 *             then the separator line "-------", then one line per permission
 *                 category|pass type|from|until|option
 *             All fields are plain decimal numbers (the chip twelve
 *             hexadecimal digits), without blanks: a field that is not a
 *             number ends the rjlink service. Permission lines shorter than
 *             6 characters are skipped by rjlink, so padding after the
 *             permissions is safe.
 *   prikaz=2  event post, with indexza, kod, typpr, misto and datum
 *             ("2024-3-10 7:5:9"). Reply "---OK---" and a line of text for
 *             the terminal's display (Windows-1250) once the event is stored;
 *             the terminal gets its acknowledgment only then. "---Err--" and
 *             a text line when it is not stored; the terminal then sends it
 *             again later. A repeated event (same indexza, kod, typpr, misto,
 *             datum, firma and httphost) is acknowledged again and not stored
 *             twice: the terminal repeats an event whose acknowledgment was
 *             lost.
 *   prikaz=4  change poll. Reply a line "tabsync" followed by one more line
 *             when the tables have changed since the last poll; anything else
 *             (here "no change", padded past 30 bytes) when they have not.
 *
 * Every request may also carry httphost (the name by which the web server
 * reaches itself, as set in rjlink's terminal.cfg) and firma (the company
 * number). Other query keys are ignored.
 *
 * Every query value is checked before use; rjlink sends only these forms:
 *   prikaz    1, 2 or 4
 *   indexza   0-65535           kod, typpr, misto   0-255
 *   datum     year-month-day hour:minute:second, each part digits only
 *             (any numbers: a terminal with a wrong clock sends impossible
 *             dates, which are stored as sent)
 *   firma     1-65535           httphost   1-255 characters, no control ones
 * A request that breaks a rule is answered so that rjlink does no harm with
 * it: an event by "---Err--", a text and a line that names the key (rjlink
 * logs "Udalost neulozena - Error", the terminal gets no acknowledgment and
 * sends the event again later, nothing is stored); a tables query or change
 * poll, and an unknown prikaz, by status 400 and a body of 30 bytes or less,
 * which rjlink does not read (a table transfer that stops after TablesBegin,
 * which the terminal asks for again; no change signal). The reason goes to
 * the log. A failure inside the script (an unreadable database, no tables
 * loaded yet) likewise gives a body of 30 bytes or less, never a long PHP
 * error page, which rjlink would read as a table reply and end on.
 *
 * Set-up, by environment variable (getenv: `php -S` passes its own
 * environment; under Apache use SetEnv):
 *   QZSYNC_DATA  the tables and texts, format at the top of sample-data.txt
 *                (default: sample-data.txt beside this script)
 *   QZSYNC_DB    the SQLite file of stored events and of the change state
 *                (default: sample-events.sqlite beside this script)
 *   QZSYNC_LOG   the request log (default: standard error, which is the
 *                console of `php -S` and the error log under Apache)
 *
 * Running it:
 *   QZSYNC_DATA=tools/sample-server/sample-data.txt QZSYNC_DB=/tmp/events.sqlite \
 *     php -S 127.0.0.1:8080 tools/sample-server/qzsync.php
 * serves every path that ends in /qzsync.php (the script is its own router),
 * for example serverUrl http://127.0.0.1:8080/kalvenix/ in terminal.cfg;
 * other paths get 404. Port 0 takes a free port, which `php -S` prints.
 *   php tools/sample-server/qzsync.php [--data FILE]
 * checks a data file and exits 2 with the wrong line, 0 when it is good.
 *
 * The data file is read again whenever its time stamp (whole seconds) or
 * content changes; a file with a wrong line is reported in the log and the
 * tables loaded before stay. The first change poll after a change answers
 * "tabsync". That state lives in the database, one for the whole server,
 * which suits one terminal: with several rjlink instances the first one to
 * poll takes the news. Each request runs in one database transaction, so
 * concurrent requests (under a web server with several workers) are served
 * one after the other.
 */

declare(strict_types=1);

const SCRIPT_NAME = 'qzsync.php';
// rjlink ignores a reply body of 30 bytes or less.
const MIN_REPLY = 31;
const CRLF = "\r\n";
const TABLE_SEPARATOR = '-------';
const DEFAULT_TEXT_KEY = '*';
// The terminal's display takes Windows-1250; the data file is UTF-8.
const DISPLAY_CHARSET = 'CP1250';
const EVENT_KEYS = ['indexza', 'kod', 'typpr', 'misto', 'datum'];
// Largest values of the event's numbers: the terminal's record index has
// 16 bits, its code, pass type and place one byte each.
const EVENT_NUMBER_MAX = ['indexza' => 65535, 'kod' => 255, 'typpr' => 255, 'misto' => 255];
const FIRMA_MAX = 65535;
const HTTPHOST_MAX_LENGTH = 255;
// year-month-day hour:minute:second as rjlink writes it: the year is
// 2000 + a byte, the other parts are bytes.
const DATUM_PATTERN = '/^([0-9]{1,4})-([0-9]{1,3})-([0-9]{1,3}) ([0-9]{1,3}):([0-9]{1,3}):([0-9]{1,3})$/D';
const REFUSED_TEXT = 'Chybný požadavek';
// How long a request waits for another one's database transaction.
const DB_BUSY_SECONDS = 10;

/** The data file cannot be read or holds a line in a wrong form. */
final class DataError extends Exception
{
}

/** Reads a whole number between $low and $high from the data file. */
function dataNumber(string $text, int $low, int $high, string $what, string $where): int
{
    if (!preg_match('/^-?[0-9]+$/D', $text)) {
        throw new DataError("$where: $what '$text' is not a number");
    }
    // Beyond 18 digits the value would not fit; it is out of range anyway.
    $digits = ltrim(ltrim($text, '-'), '0');
    $value = strlen($digits) > 18 ? null : (int)$text;
    if ($value === null || $value < $low || $value > $high) {
        $shown = $value === null ? $text : (string)$value;
        throw new DataError("$where: $what $shown is not within $low..$high");
    }
    return $value;
}

/** The text in Windows-1250, or null when a character has no place there. */
function toDisplayCharset(string $utf8): ?string
{
    $converted = @iconv('UTF-8', DISPLAY_CHARSET, $utf8);
    return $converted === false ? null : $converted;
}

/**
 * Reads the data file's text into ['employees' => [[index, chip, pin,
 * category, balance], ...], 'permissions' => [[category, pass type, from,
 * until, option], ...], 'texts' => [pass type or "*" => UTF-8 text]].
 * Throws DataError for any wrong line, named "$source:<line number>".
 */
function parseTables(string $text, string $source): array
{
    if (!preg_match('//u', $text)) {
        throw new DataError("$source: the file is not UTF-8");
    }
    $tables = ['employees' => [], 'permissions' => [], 'texts' => []];
    $section = null;
    foreach (preg_split('/\r\n|\n|\r/', $text) as $i => $raw) {
        $where = $source . ':' . ($i + 1);
        $line = trim(explode('#', $raw, 2)[0]);
        if ($line === '') {
            continue;
        }
        if ($line[0] === '[' && substr($line, -1) === ']') {
            $section = strtolower(trim(substr($line, 1, -1)));
            if (!array_key_exists($section, $tables)) {
                throw new DataError("$where: unknown section [$section]");
            }
            continue;
        }
        if ($section === null) {
            throw new DataError("$where: a line before the first [section]");
        }
        $fields = array_map('trim', explode('|', $line));
        if ($section === 'texts') {
            if (count($fields) !== 2) {
                throw new DataError("$where: a text line is 'pass type|text'");
            }
            $key = $fields[0] === DEFAULT_TEXT_KEY
                ? DEFAULT_TEXT_KEY
                : (string)dataNumber($fields[0], 0, 255, 'pass type', $where);
            if (toDisplayCharset($fields[1]) === null) {
                throw new DataError("$where: the text cannot be written in Windows-1250");
            }
            $tables['texts'][$key] = $fields[1];
            continue;
        }
        if (count($fields) !== 5) {
            throw new DataError("$where: $section lines have five fields, found " . count($fields));
        }
        if ($section === 'employees') {
            $index = dataNumber($fields[0], 0, 65535, 'index', $where);
            $chip = strtoupper($fields[1]);
            if (!preg_match('/^[0-9A-F]{12}$/D', $chip)) {
                throw new DataError("$where: chip '{$fields[1]}' is not twelve hexadecimal digits");
            }
            if (!preg_match('/^[0-9]{1,4}$/D', $fields[2])) {
                throw new DataError("$where: pin '{$fields[2]}' is not one to four digits");
            }
            $pin = str_pad($fields[2], 4, '0', STR_PAD_LEFT);
            $category = dataNumber($fields[3], 0, 255, 'category', $where);
            $balance = dataNumber($fields[4], -65535, 65535, 'balance', $where);
            $tables['employees'][] = [$index, $chip, $pin, $category, $balance];
        } else {
            $tables['permissions'][] = [
                dataNumber($fields[0], 0, 255, 'category', $where),
                dataNumber($fields[1], 0, 255, 'pass type', $where),
                dataNumber($fields[2], 0, 15359, 'from', $where),
                dataNumber($fields[3], 0, 15359, 'until', $where),
                dataNumber($fields[4], 0, 255, 'option', $where),
            ];
        }
    }
    return $tables;
}

/** Reads and checks the data file. Throws DataError. */
function loadDataFile(string $path): array
{
    $text = @file_get_contents($path);
    if ($text === false) {
        throw new DataError("$path: cannot be read");
    }
    return parseTables($text, basename($path));
}

/**
 * Adds filler lines until the body exceeds the 30 bytes up to which rjlink
 * ignores a reply. The filler must be a line the reader skips.
 */
function padReply(string $body, string $filler): string
{
    while (strlen($body) < MIN_REPLY) {
        $body .= $filler . CRLF;
    }
    return $body;
}

/**
 * The prikaz=1 reply: employee lines, "-------", permission lines, each
 * ended by CR LF. rjlink reads LF and CR LF alike.
 */
function tablesReply(array $tables): string
{
    $lines = [];
    foreach ($tables['employees'] as $employee) {
        $lines[] = implode('|', $employee);
    }
    $lines[] = TABLE_SEPARATOR;
    foreach ($tables['permissions'] as $permission) {
        $lines[] = implode('|', $permission);
    }
    $body = implode(CRLF, $lines) . CRLF;
    // A repeated separator line is skipped by rjlink, so it pads safely.
    return padReply($body, TABLE_SEPARATOR);
}

/**
 * The prikaz=2 reply: the result line, the display text converted from UTF-8
 * to Windows-1250, and an informative ASCII line that rjlink ignores (it also
 * pads the reply). The note never repeats a query value, so that a request
 * cannot put a line of its own into the reply.
 */
function eventReply(bool $ok, string $text, string $note): string
{
    $head = $ok ? '---OK---' : '---Err--';
    $display = iconv('UTF-8', DISPLAY_CHARSET . '//TRANSLIT', $text);
    return padReply($head . CRLF . $display . CRLF . $note . CRLF, '.');
}

/**
 * The prikaz=4 reply. rjlink acts on a line that is exactly "tabsync" and
 * skips the line after it. "no change" is padded like every other reply:
 * rjlink would skip a short one unread, which here means the same, but a
 * preflight check (rjcheck) cannot tell that from a lost change signal.
 */
function changeReply(bool $changed, string $when): string
{
    if (!$changed) {
        return padReply('no change' . CRLF, '.');
    }
    return padReply('tabsync' . CRLF . "tables changed $when" . CRLF, '.');
}

/** Whether $value is a string of 1 to 5 digits no greater than $max. */
function isQueryNumber(mixed $value, int $max): bool
{
    return is_string($value) && preg_match('/^[0-9]{1,5}$/D', $value) && (int)$value <= $max;
}

/**
 * Checks the keys that every request may carry. Returns the name of the first
 * wrong one, or null.
 */
function badCommonKey(array $query): ?string
{
    if (array_key_exists('firma', $query)) {
        $firma = $query['firma'];
        if (!isQueryNumber($firma, FIRMA_MAX) || (int)$firma === 0) {
            return 'firma';
        }
    }
    if (array_key_exists('httphost', $query)) {
        $host = $query['httphost'];
        if (!is_string($host) || !preg_match('/^[^\x00-\x1f\x7f]{1,' . HTTPHOST_MAX_LENGTH . '}$/D', $host)) {
            return 'httphost';
        }
    }
    return null;
}

/**
 * The event's server-side time "YYYY-MM-DD hh:mm:ss" from datum's parts, or
 * null when they name no real moment.
 */
function eventTime(array $parts): ?string
{
    [$year, $month, $day, $hour, $minute, $second] = array_map('intval', $parts);
    if ($year < 1 || !checkdate($month, $day, $year) || $hour > 23 || $minute > 59 || $second > 59) {
        return null;
    }
    return sprintf('%04d-%02d-%02d %02d:%02d:%02d', $year, $month, $day, $hour, $minute, $second);
}

function openDatabase(string $path): PDO
{
    $db = new PDO('sqlite:' . $path, null, null, [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_TIMEOUT => DB_BUSY_SECONDS,
    ]);
    $db->exec('CREATE TABLE IF NOT EXISTS events (
                 id INTEGER PRIMARY KEY,
                 received TEXT NOT NULL,     -- server time of the request
                 httphost TEXT,              -- as sent, NULL when not sent
                 firma INTEGER,              -- company number, NULL when not sent
                 indexza INTEGER NOT NULL,   -- the terminal\'s event record index
                 kod INTEGER NOT NULL,
                 typpr INTEGER NOT NULL,     -- pass type
                 misto INTEGER NOT NULL,     -- place
                 datum TEXT NOT NULL,        -- as sent: 2024-3-10 7:5:9
                 event_time TEXT             -- 2024-03-10 07:05:09, NULL when not a valid date
               )');
    // The tables last loaded from the data file (kept while the file holds a
    // wrong line) and what the last change poll saw. One row.
    $db->exec('CREATE TABLE IF NOT EXISTS sync_state (
                 id INTEGER PRIMARY KEY CHECK (id = 1),
                 loaded_fingerprint TEXT NOT NULL,   -- data file: mtime, size, sha256
                 tables TEXT NOT NULL,               -- the loaded tables as JSON
                 polled_fingerprint TEXT NOT NULL    -- loaded_fingerprint at the last change poll
               )');
    return $db;
}

/** Writes one line to the log. A log that cannot be written loses the line. */
function logLine(string $message): void
{
    $line = date('Y-m-d H:i:s') . ' ' . $message . "\n";
    $path = getenv('QZSYNC_LOG');
    if ($path === false || $path === '') {
        @file_put_contents('php://stderr', $line);
    } else {
        @file_put_contents($path, $line, FILE_APPEND | LOCK_EX);
    }
}

/** The sample application: its tables, its event database, its answers. */
final class Application
{
    private PDO $db;
    private string $dataPath;

    public function __construct(string $dataPath, string $dbPath)
    {
        $this->dataPath = $dataPath;
        $this->db = openDatabase($dbPath);
    }

    /**
     * Answers one qzsync.php request with the query $query. Returns [HTTP
     * status, body]. Runs in one database transaction.
     */
    public function handle(array $query): array
    {
        $prikaz = $query['prikaz'] ?? null;
        if (!in_array($prikaz, ['1', '2', '4'], true)) {
            logLine('refused: unknown prikaz');
            return [400, 'unknown prikaz' . CRLF];
        }
        $this->db->exec('BEGIN IMMEDIATE');
        try {
            $reply = $this->answer($prikaz, $query);
            $this->db->exec('COMMIT');
            return $reply;
        } catch (Throwable $e) {
            $this->db->exec('ROLLBACK');
            throw $e;
        }
    }

    private function answer(string $prikaz, array $query): array
    {
        $state = $this->currentState();
        if ($state === null) {
            return [503, 'no tables loaded' . CRLF];
        }
        $tables = json_decode($state['tables'], true, 512, JSON_THROW_ON_ERROR);
        $badKey = badCommonKey($query);
        if ($prikaz === '2') {
            return [200, $this->storeEvent($query, $badKey, $tables['texts'])];
        }
        if ($badKey !== null) {
            logLine("refused: bad $badKey");
            return [400, "bad $badKey" . CRLF];
        }
        if ($prikaz === '1') {
            return [200, tablesReply($tables)];
        }
        $changed = $state['loaded_fingerprint'] !== $state['polled_fingerprint'];
        $this->db->prepare('UPDATE sync_state SET polled_fingerprint = loaded_fingerprint WHERE id = 1')
            ->execute();
        return [200, changeReply($changed, date('Y-m-d H:i:s'))];
    }

    /**
     * The data file's fingerprint: time stamp, size and content hash, so that a
     * change within the same second is seen as well.
     */
    private function fingerprint(): ?string
    {
        clearstatcache(true, $this->dataPath);
        $stat = @stat($this->dataPath);
        $hash = @hash_file('sha256', $this->dataPath);
        if ($stat === false || $hash === false) {
            return null;
        }
        return "{$stat['mtime']}:{$stat['size']}:$hash";
    }

    /**
     * The sync_state row after reading the data file again when its
     * fingerprint changed. A file with a wrong line is logged and the tables
     * loaded before stay. Null when no tables were ever loaded.
     */
    private function currentState(): ?array
    {
        $row = $this->db->query('SELECT * FROM sync_state WHERE id = 1')->fetch(PDO::FETCH_ASSOC);
        $state = $row === false ? null : $row;
        $fingerprint = $this->fingerprint();
        if ($fingerprint === null) {
            logLine("data file not readable: {$this->dataPath}");
            return $state;
        }
        if ($state !== null && $fingerprint === $state['loaded_fingerprint']) {
            return $state;
        }
        try {
            $tables = loadDataFile($this->dataPath);
        } catch (DataError $e) {
            $kept = $state === null ? 'no tables loaded' : 'previous tables kept';
            logLine("data file not loaded, $kept: " . $e->getMessage());
            return $state;
        }
        $json = json_encode($tables, JSON_THROW_ON_ERROR | JSON_UNESCAPED_UNICODE);
        if ($state === null) {
            // The first tables: a change poll has nothing to announce yet.
            $this->db->prepare('INSERT INTO sync_state (id, loaded_fingerprint, tables, polled_fingerprint)'
                . ' VALUES (1, ?, ?, ?)')->execute([$fingerprint, $json, $fingerprint]);
        } else {
            $this->db->prepare('UPDATE sync_state SET loaded_fingerprint = ?, tables = ? WHERE id = 1')
                ->execute([$fingerprint, $json]);
        }
        logLine(sprintf('tables loaded: %d employees, %d permissions',
            count($tables['employees']), count($tables['permissions'])));
        return $this->db->query('SELECT * FROM sync_state WHERE id = 1')->fetch(PDO::FETCH_ASSOC);
    }

    /** Stores the event of a prikaz=2 request once; returns the reply body. */
    private function storeEvent(array $query, ?string $badKey, array $texts): string
    {
        $missing = array_values(array_filter(EVENT_KEYS, fn($k) => !array_key_exists($k, $query)));
        if ($missing) {
            logLine('event refused: missing ' . implode(',', $missing));
            return eventReply(false, REFUSED_TEXT, 'missing ' . implode(',', $missing));
        }
        foreach (EVENT_NUMBER_MAX as $key => $max) {
            if (!isQueryNumber($query[$key], $max)) {
                $badKey = $key;
                break;
            }
        }
        $datum = $query['datum'];
        if ($badKey === null && (!is_string($datum) || !preg_match(DATUM_PATTERN, $datum, $parts))) {
            $badKey = 'datum';
        }
        if ($badKey !== null) {
            logLine("event refused: bad $badKey");
            return eventReply(false, REFUSED_TEXT, "bad $badKey");
        }
        $firma = isset($query['firma']) ? (int)$query['firma'] : null;
        $httphost = $query['httphost'] ?? null;
        $key = [(int)$query['indexza'], (int)$query['kod'], (int)$query['typpr'], (int)$query['misto'], $datum,
            $firma, $httphost];
        // The terminal sends an event again when its acknowledgment was lost:
        // the same event is stored once and acknowledged every time.
        $find = $this->db->prepare('SELECT id FROM events WHERE indexza = ? AND kod = ? AND typpr = ?'
            . ' AND misto = ? AND datum = ? AND firma IS ? AND httphost IS ?');
        $find->execute($key);
        $id = $find->fetchColumn();
        if ($id !== false) {
            $note = "record $id already stored";
        } else {
            $insert = $this->db->prepare('INSERT INTO events (indexza, kod, typpr, misto, datum, firma,'
                . ' httphost, received, event_time) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)');
            $insert->execute(array_merge($key, [date('Y-m-d H:i:s'), eventTime(array_slice($parts, 1))]));
            $note = 'record ' . $this->db->lastInsertId() . ' stored';
        }
        $text = $texts[(string)$query['typpr']] ?? $texts[DEFAULT_TEXT_KEY] ?? '';
        return eventReply(true, $text, $note);
    }
}

function setting(string $name, string $default): string
{
    $value = getenv($name);
    return $value === false || $value === '' ? $default : $value;
}

function dataPathSetting(): string
{
    return setting('QZSYNC_DATA', __DIR__ . '/sample-data.txt');
}

/** Answers the HTTP request this script runs for. */
function serveRequest(): void
{
    // Nothing but the reply below may reach rjlink: a warning printed into a
    // table reply would end the service.
    ini_set('display_errors', '0');
    set_error_handler(function (int $severity, string $message, string $file, int $line): bool {
        if (!(error_reporting() & $severity)) {
            return false;  // silenced by @ where the caller checks the result
        }
        throw new ErrorException($message, 0, $severity, $file, $line);
    });
    ob_start();
    $path = (string)parse_url($_SERVER['REQUEST_URI'] ?? '/', PHP_URL_PATH);
    try {
        if ($path !== '/' . SCRIPT_NAME && !str_ends_with($path, '/' . SCRIPT_NAME)) {
            [$status, $body] = [404, 'not found' . CRLF];
        } elseif (($_SERVER['REQUEST_METHOD'] ?? '') !== 'GET') {
            [$status, $body] = [405, 'GET only' . CRLF];
        } else {
            $app = new Application(dataPathSetting(),
                setting('QZSYNC_DB', __DIR__ . '/sample-events.sqlite'));
            [$status, $body] = $app->handle($_GET);
        }
    } catch (Throwable $e) {
        logLine('failed: ' . $e->getMessage());
        [$status, $body] = [500, 'server error' . CRLF];
    }
    ob_end_clean();
    header_remove('X-Powered-By');
    http_response_code($status);
    header('Content-Type: text/plain; charset=windows-1250');
    header('Content-Length: ' . strlen($body));
    echo $body;
    // One log line per request: who, the request line, status, body size.
    logLine(sprintf('%s "%s %s %s" %d %d', $_SERVER['REMOTE_ADDR'] ?? '-', $_SERVER['REQUEST_METHOD'] ?? '-',
        $_SERVER['REQUEST_URI'] ?? '-', $_SERVER['SERVER_PROTOCOL'] ?? '-', $status, strlen($body)));
}

/** php qzsync.php [--data FILE]: checks a data file. Returns the exit status. */
function checkDataFile(array $argv): int
{
    $args = array_slice($argv, 1);
    $data = dataPathSetting();
    if (count($args) === 2 && $args[0] === '--data') {
        $data = $args[1];
    } elseif ($args !== []) {
        fwrite(STDERR, "usage: php qzsync.php [--data FILE]   (checks the data file)\n"
            . "serve it: php -S 127.0.0.1:8080 qzsync.php\n");
        return 2;
    }
    try {
        $tables = loadDataFile($data);
    } catch (DataError $e) {
        fwrite(STDERR, SCRIPT_NAME . ': ' . $e->getMessage() . "\n");
        return 2;
    }
    printf("%s: %s: %d employees, %d permissions, %d texts\n", SCRIPT_NAME, $data,
        count($tables['employees']), count($tables['permissions']), count($tables['texts']));
    return 0;
}

if (PHP_SAPI === 'cli') {
    exit(checkDataFile($argv));
}
serveRequest();
