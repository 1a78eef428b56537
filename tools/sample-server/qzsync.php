<?php
/*
 * qzsync.php: a sample attendance web application for rjlink, the server
 * script that rjlink calls, in plain PHP (8.0 or later) with PDO SQLite and
 * iconv. qzsync-minimal.php beside it is the same protocol in about seventy
 * lines.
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
 *             number ends the rjlink service, and a blank in front of one can
 *             change what the terminal gets. Tables too small to pass 30
 *             bytes (no employees, no permissions) are sent with the separator
 *             written as 32 dashes.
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
 *             when the tables have changed since this terminal's last poll;
 *             otherwise the one line "tables unchanged since the last poll".
 *
 * Every request may also carry httphost (as set in rjlink's terminal.cfg,
 * line 6) and firma (the company number, line 8). Together they name the
 * terminal: each pair has its own "tables changed" state, so a site with
 * several terminals gives each rjlink instance its own httphost and every
 * terminal hears of a change once. Other query keys are ignored.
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
 * Who may ask. The tables hold every employee's chip number and PIN, and an
 * event post stores attendance, so before anything is read or stored the
 * request must come from an address of the allow-list (status 403 otherwise)
 * and, when a user and password hash are set, carry them as HTTP basic
 * authentication (status 401 otherwise; rjlink sends it when its URL reads
 * http://user:password@host/...). Both answers are short, so rjlink ignores
 * them. The script also refuses to run (status 500, the reason in the log)
 * while its settings, data file, database or log lie where the web server
 * hands out files: under the document root or beside this script.
 *
 * Settings: an INI file, /etc/qzsync/qzsync.ini or the file the environment
 * variable QZSYNC_SETTINGS names (`php -S` passes its own environment; under
 * Apache use SetEnv); without the default file the defaults below apply.
 *   data           the tables and texts, format at the top of sample-data.txt
 *                  (default /var/lib/qzsync/sample-data.txt)
 *   database       the SQLite file of stored events and of the change states,
 *                  created 0600 (default /var/lib/qzsync/events.sqlite)
 *   log            the request log, created 0640 (default: empty, standard
 *                  error, which is the console of `php -S` and the error log
 *                  under Apache)
 *   allow          addresses and networks (192.168.1.0/24, fd00::/8) that may
 *                  ask, separated by blanks or commas (default 127.0.0.1 ::1)
 *   user, password_hash
 *                  the basic authentication rjlink must send (default: none);
 *                  the hash from  php qzsync.php --hash-password
 * The environment variables QZSYNC_DATA, QZSYNC_DB and QZSYNC_LOG, when set,
 * take the place of data, database and log.
 *
 * Running it:
 *   QZSYNC_DATA=$PWD/tools/sample-server/sample-data.txt QZSYNC_DB=/tmp/events.sqlite \
 *     php -S 127.0.0.1:8080 tools/sample-server/qzsync.php
 * serves every path that ends in /qzsync.php (the script is its own router,
 * so nothing else of the document root is handed out), for example serverUrl
 * http://127.0.0.1:8080/kalvenix/ in terminal.cfg; other paths get 404. Port 0
 * takes a free port, which `php -S` prints.
 *   php tools/sample-server/qzsync.php [--data FILE]
 * checks the settings and a data file and exits 2 with the wrong line, 0 when
 * both are good;
 *   php tools/sample-server/qzsync.php --allowed ADDRESS
 * exits 0 when the allow-list lets ADDRESS ask, 1 when not;
 *   php tools/sample-server/qzsync.php --hash-password
 * reads a password on standard input and prints its password_hash.
 *
 * The data file is read again whenever its time stamp (whole seconds) or
 * content changes; a file with a wrong line is reported in the log and the
 * tables loaded before stay. The first change poll of each terminal after a
 * change answers "tabsync"; a terminal that polls for the first time hears of
 * every change since the first tables were loaded. Each request runs in one
 * database transaction, so concurrent requests (under a web server with
 * several workers) are served one after the other.
 */

declare(strict_types=1);

const SCRIPT_NAME = 'qzsync.php';
// rjlink ignores a reply body of 30 bytes or less.
const MIN_REPLY = 31;
const CRLF = "\r\n";
const TABLE_SEPARATOR = '-------';
// The separator of tables too small to pass 30 bytes: rjlink reads any line
// that starts with seven dashes as the separator, and this one alone with its
// CR LF makes 34 bytes.
const PADDED_SEPARATOR = '--------------------------------';
// The answer to a change poll when nothing changed: one line, over 30 bytes
// with its CR LF, that is not "tabsync".
const NO_CHANGE_LINE = 'tables unchanged since the last poll';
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

const DEFAULT_SETTINGS_FILE = '/etc/qzsync/qzsync.ini';
// Outside every web root, for the web server's user alone.
const DEFAULT_SETTINGS = [
    'data' => '/var/lib/qzsync/sample-data.txt',
    'database' => '/var/lib/qzsync/events.sqlite',
    'log' => '',
    'allow' => '127.0.0.1 ::1',
    'user' => '',
    'password_hash' => '',
];
// Environment variables that take the place of a setting.
const SETTINGS_ENVIRONMENT = ['data' => 'QZSYNC_DATA', 'database' => 'QZSYNC_DB', 'log' => 'QZSYNC_LOG'];
// The database holds every stored event, the log every request: the web
// server's user alone reads the first; the log may be shown to its group.
const DATABASE_MODE = 0600;
const LOG_MODE = 0640;
const AUTH_REALM = 'qzsync';

/** The data file cannot be read or holds a line in a wrong form. */
final class DataError extends Exception
{
}

/** The settings file cannot be read or holds a wrong setting. */
final class SettingsError extends Exception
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
 * The prikaz=1 reply: employee lines, the separator, permission lines, each
 * ended by CR LF. rjlink reads LF and CR LF alike.
 */
function tablesReply(array $tables): string
{
    $lines = [];
    foreach ($tables['employees'] as $employee) {
        $lines[] = implode('|', $employee);
    }
    $separator = count($lines);
    $lines[] = TABLE_SEPARATOR;
    foreach ($tables['permissions'] as $permission) {
        $lines[] = implode('|', $permission);
    }
    if (strlen(implode(CRLF, $lines) . CRLF) < MIN_REPLY) {
        // Empty or nearly empty tables: the longer separator takes the reply
        // past 30 bytes, where a short one would leave the transfer unfinished.
        $lines[$separator] = PADDED_SEPARATOR;
    }
    return implode(CRLF, $lines) . CRLF;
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
 * skips the line after it. "No change" is a reply long enough to be read, so
 * that a preflight check (rjcheck) can tell it from a lost change signal.
 */
function changeReply(bool $changed, string $when): string
{
    if (!$changed) {
        return NO_CHANGE_LINE . CRLF;
    }
    return 'tabsync' . CRLF . "tables changed $when" . CRLF;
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
 * The terminal a request comes from, [httphost, firma], as rjlink sends them;
 * '' and 0 when not sent (rjlink never sends those values). Call after
 * badCommonKey() has found both good.
 */
function terminalOf(array $query): array
{
    return [$query['httphost'] ?? '', isset($query['firma']) ? (int)$query['firma'] : 0];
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

/**
 * Creates the file at $path with $mode when it is missing, so that nothing
 * else ever makes it with wider rights. Another request creating it at the
 * same moment is no error. Throws RuntimeException when it cannot be created.
 */
function createFileOnce(string $path, int $mode): void
{
    if (file_exists($path)) {
        return;
    }
    $umask = umask(0077);
    try {
        $handle = @fopen($path, 'xb');
    } finally {
        umask($umask);
    }
    if ($handle === false) {
        if (!file_exists($path)) {
            throw new RuntimeException("cannot create $path");
        }
        return;
    }
    fclose($handle);
    chmod($path, $mode);
}

function openDatabase(string $path): PDO
{
    createFileOnce($path, DATABASE_MODE);
    $db = new PDO('sqlite:' . $path, null, null, [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_TIMEOUT => DB_BUSY_SECONDS,
    ]);
    $db->exec('CREATE TABLE IF NOT EXISTS events (
                 id INTEGER PRIMARY KEY,
                 received TEXT NOT NULL,     -- server time of the request
                 httphost TEXT,              -- as sent, NULL when not sent
                 firma INTEGER,              -- company number, NULL when not sent
                 indexza INTEGER NOT NULL,   -- the EventReport\'s record index, as sent
                 kod INTEGER NOT NULL,
                 typpr INTEGER NOT NULL,     -- pass type
                 misto INTEGER NOT NULL,     -- place
                 datum TEXT NOT NULL,        -- as sent: 2024-3-10 7:5:9
                 event_time TEXT             -- 2024-03-10 07:05:09, NULL when not a valid date
               )');
    // The tables last loaded from the data file (kept while the file holds a
    // wrong line). One row.
    $db->exec('CREATE TABLE IF NOT EXISTS loaded_tables (
                 id INTEGER PRIMARY KEY CHECK (id = 1),
                 fingerprint TEXT NOT NULL,        -- data file: mtime, size, sha256
                 tables TEXT NOT NULL,             -- the tables as JSON
                 first_fingerprint TEXT NOT NULL   -- of the first tables loaded: what a
                                                   -- terminal not yet seen is taken to hold
               )');
    // What each terminal heard at its last change poll.
    $db->exec('CREATE TABLE IF NOT EXISTS change_polls (
                 httphost TEXT NOT NULL,      -- \'\' when not sent
                 firma INTEGER NOT NULL,      -- 0 when not sent
                 fingerprint TEXT NOT NULL,   -- the tables loaded at that poll
                 polled TEXT NOT NULL,        -- server time of that poll
                 PRIMARY KEY (httphost, firma)
               )');
    return $db;
}

/** Where log lines go: a file, or standard error when empty. */
final class RequestLog
{
    public static string $path = '';
}

/** Writes one line to the log. A log that cannot be written loses the line. */
function logLine(string $message): void
{
    $line = date('Y-m-d H:i:s') . ' ' . $message . "\n";
    if (RequestLog::$path === '') {
        @file_put_contents('php://stderr', $line);
        return;
    }
    try {
        createFileOnce(RequestLog::$path, LOG_MODE);
    } catch (RuntimeException) {
        return;
    }
    @file_put_contents(RequestLog::$path, $line, FILE_APPEND | LOCK_EX);
}

/**
 * An address in its binary form (4 or 16 bytes), an IPv4 address written as
 * IPv6 (::ffff:192.168.1.5, as a web server on a dual-stack socket may report
 * it) as its 4 bytes; null when $text is no address.
 */
function binaryAddress(string $text): ?string
{
    $binary = @inet_pton($text);
    if ($binary === false) {
        return null;
    }
    if (strlen($binary) === 16 && str_starts_with($binary, str_repeat("\0", 10) . "\xff\xff")) {
        return substr($binary, 12);
    }
    return $binary;
}

/**
 * One allow-list entry, "address" or "address/prefix length", as [binary
 * address, prefix length in bits]. Throws SettingsError.
 */
function parseNetwork(string $entry): array
{
    $parts = explode('/', $entry, 2);
    $address = binaryAddress($parts[0]);
    if ($address === null) {
        throw new SettingsError("allow: '$entry' is not an address");
    }
    $bits = strlen($address) * 8;
    if (count($parts) === 1) {
        return [$address, $bits];
    }
    // An IPv4 network written as IPv6 counts its prefix over 128 bits.
    $shift = strlen($address) === 4 && str_contains($parts[0], ':') ? 96 : 0;
    if (!preg_match('/^[0-9]{1,3}$/D', $parts[1]) || (int)$parts[1] - $shift < 0
        || (int)$parts[1] - $shift > $bits) {
        throw new SettingsError("allow: '$entry' has no prefix length between 0 and " . ($bits + $shift));
    }
    return [$address, (int)$parts[1] - $shift];
}

/** Whether the binary $address lies in the network [address, bits]. */
function inNetwork(string $address, array $network): bool
{
    [$base, $bits] = $network;
    if (strlen($address) !== strlen($base)) {
        return false;
    }
    $whole = intdiv($bits, 8);
    if (substr($address, 0, $whole) !== substr($base, 0, $whole)) {
        return false;
    }
    $rest = $bits % 8;
    if ($rest === 0) {
        return true;
    }
    $mask = (0xff << (8 - $rest)) & 0xff;
    return (ord($address[$whole]) & $mask) === (ord($base[$whole]) & $mask);
}

/** Whether the allow-list $networks lets the address $text ask. */
function isAllowed(string $text, array $networks): bool
{
    $address = binaryAddress($text);
    if ($address === null) {
        return false;
    }
    foreach ($networks as $network) {
        if (inNetwork($address, $network)) {
            return true;
        }
    }
    return false;
}

/**
 * The settings: DEFAULT_SETTINGS, over them the settings file (QZSYNC_SETTINGS
 * or, when it exists, DEFAULT_SETTINGS_FILE), over that the environment
 * variables of SETTINGS_ENVIRONMENT. Adds 'file' (the settings file read, or
 * '') and 'networks' (the parsed allow-list). Throws SettingsError for a file
 * that cannot be read, an unknown key, a wrong allow-list or half an
 * authentication.
 */
function loadSettings(): array
{
    $settings = DEFAULT_SETTINGS;
    $file = getenv('QZSYNC_SETTINGS');
    if ($file === false || $file === '') {
        $file = file_exists(DEFAULT_SETTINGS_FILE) ? DEFAULT_SETTINGS_FILE : '';
    }
    if ($file !== '') {
        $read = @parse_ini_file($file, false, INI_SCANNER_RAW);
        if ($read === false) {
            throw new SettingsError("$file: cannot be read, or is not an INI file");
        }
        foreach ($read as $key => $value) {
            if (!array_key_exists($key, DEFAULT_SETTINGS)) {
                // A misspelt password_hash must not leave the script open.
                throw new SettingsError("$file: unknown setting '$key'");
            }
            if (!is_string($value)) {
                throw new SettingsError("$file: $key is not a single value");
            }
            $settings[$key] = trim($value);
        }
    }
    foreach (SETTINGS_ENVIRONMENT as $key => $variable) {
        $value = getenv($variable);
        if ($value !== false && $value !== '') {
            $settings[$key] = $value;
        }
    }
    $settings['file'] = $file;
    $entries = preg_split('/[\s,]+/', $settings['allow'], -1, PREG_SPLIT_NO_EMPTY);
    if ($entries === []) {
        throw new SettingsError('allow: no address may ask');
    }
    $settings['networks'] = array_map('parseNetwork', $entries);
    if (($settings['user'] === '') !== ($settings['password_hash'] === '')) {
        throw new SettingsError('user and password_hash go together');
    }
    if ($settings['password_hash'] !== '' && password_get_info($settings['password_hash'])['algo'] === null) {
        throw new SettingsError('password_hash is not a hash of php qzsync.php --hash-password');
    }
    return $settings;
}

/**
 * Whether the built-in server (`php -S`) runs this script as its router: then
 * every request comes to the script, whatever its path, and no other file is
 * handed out. Served from a document root instead, the script's file name is
 * the document root followed by the request's script path. (So is a router's
 * when the request's path names a file that exists under the document root:
 * then the stricter reading holds.)
 */
function isBuiltinRouter(array $server): bool
{
    return PHP_SAPI === 'cli-server'
        && ($server['SCRIPT_FILENAME'] ?? '') !== ($server['DOCUMENT_ROOT'] ?? '') . ($server['SCRIPT_NAME'] ?? '');
}

/** Whether $path lies in the directory $dir or below it (both real paths). */
function isWithin(string $path, string $dir): bool
{
    return $path === $dir || str_starts_with($path, rtrim($dir, '/') . '/');
}

/**
 * Every place the file $path occupies: its own name with the directory
 * resolved, and where each link leads, also one that leads to nothing yet
 * (writing through it would create the file there).
 */
function placesOf(string $path): array
{
    $places = [];
    // A chain of links longer than the system follows is no file anyway.
    for ($hops = 0; $hops <= 40; $hops++) {
        $dir = realpath(dirname($path));
        if ($dir === false) {
            break;
        }
        $place = rtrim($dir, '/') . '/' . basename($path);
        $places[] = $place;
        $target = is_link($place) ? readlink($place) : false;
        if ($target === false) {
            break;
        }
        $path = str_starts_with($target, '/') ? $target : $dir . '/' . $target;
    }
    return $places;
}

/**
 * Why the files of the settings may not be used where they lie, or null when
 * they may: a file under a directory the web server hands out could be
 * downloaded. A file whose directory does not exist is not judged: it cannot
 * be used either, and that shows where it is used.
 */
function misplacedFile(array $settings, array $server): ?string
{
    if (isBuiltinRouter($server)) {
        return null;
    }
    $served = [__DIR__];
    $root = realpath($server['DOCUMENT_ROOT'] ?? '');
    if (($server['DOCUMENT_ROOT'] ?? '') !== '' && $root !== false) {
        $served[] = $root;
    }
    $files = ['settings file' => $settings['file'], 'data file' => $settings['data'],
        'database' => $settings['database'], 'log' => $settings['log']];
    foreach ($files as $what => $path) {
        foreach ($path === '' ? [] : placesOf($path) as $place) {
            foreach ($served as $tree) {
                if (isWithin($place, $tree)) {
                    return "the $what $path lies under $tree, which the web server hands out";
                }
            }
        }
    }
    return null;
}

/**
 * The user and password of the request's basic authentication, or null.
 * PHP puts them in PHP_AUTH_USER/PHP_AUTH_PW under Apache's module and
 * `php -S`; under FastCGI the header itself may be passed instead.
 */
function basicCredentials(array $server): ?array
{
    if (isset($server['PHP_AUTH_USER'])) {
        return [(string)$server['PHP_AUTH_USER'], (string)($server['PHP_AUTH_PW'] ?? '')];
    }
    $header = $server['HTTP_AUTHORIZATION'] ?? $server['REDIRECT_HTTP_AUTHORIZATION'] ?? '';
    if (!is_string($header) || !preg_match('/^Basic +([A-Za-z0-9+\/=]+)$/Di', $header, $m)) {
        return null;
    }
    $decoded = base64_decode($m[1], true);
    if ($decoded === false || !str_contains($decoded, ':')) {
        return null;
    }
    return explode(':', $decoded, 2);
}

/**
 * Whether the request may be answered: [null, null] when it may, else [HTTP
 * status, reason for the log]. Looks at the address and the credentials only.
 */
function refusal(array $settings, array $server): array
{
    $address = (string)($server['REMOTE_ADDR'] ?? '');
    if (!isAllowed($address, $settings['networks'])) {
        return [403, "address $address not in the allow-list"];
    }
    if ($settings['user'] === '') {
        return [null, null];
    }
    $credentials = basicCredentials($server);
    if ($credentials === null) {
        return [401, "no user and password from $address"];
    }
    // Both checks run whatever the first says, so the time taken tells nothing.
    $userOk = hash_equals($settings['user'], $credentials[0]);
    $passwordOk = password_verify($credentials[1], $settings['password_hash']);
    if (!$userOk || !$passwordOk) {
        return [401, "wrong user or password from $address"];
    }
    return [null, null];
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
        return [200, changeReply($this->takeNews($state, terminalOf($query)), date('Y-m-d H:i:s'))];
    }

    /**
     * Whether the tables changed since the last change poll of $terminal
     * ([httphost, firma]), and notes that it has now heard of them. A terminal
     * not seen before is taken to hold the first tables loaded.
     */
    private function takeNews(array $state, array $terminal): bool
    {
        $find = $this->db->prepare('SELECT fingerprint FROM change_polls WHERE httphost = ? AND firma = ?');
        $find->execute($terminal);
        $heard = $find->fetchColumn();
        $changed = ($heard === false ? $state['first_fingerprint'] : $heard) !== $state['fingerprint'];
        $this->db->prepare('INSERT INTO change_polls (httphost, firma, fingerprint, polled) VALUES (?, ?, ?, ?)'
            . ' ON CONFLICT (httphost, firma) DO UPDATE SET fingerprint = excluded.fingerprint,'
            . ' polled = excluded.polled')
            ->execute([...$terminal, $state['fingerprint'], date('Y-m-d H:i:s')]);
        return $changed;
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
     * The loaded_tables row after reading the data file again when its
     * fingerprint changed. A file with a wrong line is logged and the tables
     * loaded before stay. Null when no tables were ever loaded.
     */
    private function currentState(): ?array
    {
        $row = $this->db->query('SELECT * FROM loaded_tables WHERE id = 1')->fetch(PDO::FETCH_ASSOC);
        $state = $row === false ? null : $row;
        $fingerprint = $this->fingerprint();
        if ($fingerprint === null) {
            logLine("data file not readable: {$this->dataPath}");
            return $state;
        }
        if ($state !== null && $fingerprint === $state['fingerprint']) {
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
            $this->db->prepare('INSERT INTO loaded_tables (id, fingerprint, tables, first_fingerprint)'
                . ' VALUES (1, ?, ?, ?)')->execute([$fingerprint, $json, $fingerprint]);
        } else {
            $this->db->prepare('UPDATE loaded_tables SET fingerprint = ?, tables = ? WHERE id = 1')
                ->execute([$fingerprint, $json]);
        }
        logLine(sprintf('tables loaded: %d employees, %d permissions',
            count($tables['employees']), count($tables['permissions'])));
        return $this->db->query('SELECT * FROM loaded_tables WHERE id = 1')->fetch(PDO::FETCH_ASSOC);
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

/**
 * The answer to the HTTP request this script runs for, [status, body, extra
 * headers]. In this order, each before anything of the next is read: the
 * settings, where the files lie, who asks, what is asked.
 */
function answerRequest(array $server, array $query): array
{
    try {
        $settings = loadSettings();
        $misplaced = misplacedFile($settings, $server);
        if ($misplaced !== null) {
            // To the web server's error log: the log itself may be misplaced.
            logLine("refused to run: $misplaced");
            return [500, 'server error' . CRLF, []];
        }
        RequestLog::$path = $settings['log'];
        [$status, $reason] = refusal($settings, $server);
        if ($status === 403) {
            logLine("refused: $reason");
            return [403, 'address not allowed' . CRLF, []];
        }
        if ($status === 401) {
            logLine("refused: $reason");
            return [401, 'authentication required' . CRLF,
                ['WWW-Authenticate: Basic realm="' . AUTH_REALM . '", charset="UTF-8"']];
        }
        $path = (string)parse_url($server['REQUEST_URI'] ?? '/', PHP_URL_PATH);
        if ($path !== '/' . SCRIPT_NAME && !str_ends_with($path, '/' . SCRIPT_NAME)) {
            return [404, 'not found' . CRLF, []];
        }
        if (($server['REQUEST_METHOD'] ?? '') !== 'GET') {
            return [405, 'GET only' . CRLF, []];
        }
        $app = new Application($settings['data'], $settings['database']);
        return [...$app->handle($query), []];
    } catch (Throwable $e) {
        logLine('failed: ' . $e->getMessage());
        return [500, 'server error' . CRLF, []];
    }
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
    [$status, $body, $headers] = answerRequest($_SERVER, $_GET);
    ob_end_clean();
    header_remove('X-Powered-By');
    http_response_code($status);
    foreach ($headers as $header) {
        header($header);
    }
    header('Content-Type: text/plain; charset=windows-1250');
    header('Content-Length: ' . strlen($body));
    echo $body;
    // One log line per request: who, the request line, status, body size.
    logLine(sprintf('%s "%s %s %s" %d %d', $_SERVER['REMOTE_ADDR'] ?? '-', $_SERVER['REQUEST_METHOD'] ?? '-',
        $_SERVER['REQUEST_URI'] ?? '-', $_SERVER['SERVER_PROTOCOL'] ?? '-', $status, strlen($body)));
}

const USAGE = "usage: php qzsync.php [--data FILE]       checks the settings and the data file\n"
    . "       php qzsync.php --allowed ADDRESS   exit 0 when the allow-list lets ADDRESS ask\n"
    . "       php qzsync.php --hash-password     reads a password, prints the hash for the settings\n"
    . "serve it: php -S 127.0.0.1:8080 qzsync.php\n";

/** The command line: checks, an address test, a password hash. Returns the exit status. */
function commandLine(array $argv): int
{
    $args = array_slice($argv, 1);
    if ($args === ['--hash-password']) {
        $password = rtrim((string)fgets(STDIN), "\r\n");
        if ($password === '') {
            fwrite(STDERR, SCRIPT_NAME . ": no password on standard input\n");
            return 2;
        }
        echo password_hash($password, PASSWORD_DEFAULT), "\n";
        return 0;
    }
    if (!($args === [] || (count($args) === 2 && in_array($args[0], ['--data', '--allowed'], true)))) {
        fwrite(STDERR, USAGE);
        return 2;
    }
    try {
        $settings = loadSettings();
    } catch (SettingsError $e) {
        fwrite(STDERR, SCRIPT_NAME . ': ' . $e->getMessage() . "\n");
        return 2;
    }
    if ($args !== [] && $args[0] === '--allowed') {
        if (binaryAddress($args[1]) === null) {
            fwrite(STDERR, SCRIPT_NAME . ": '{$args[1]}' is not an address\n");
            return 2;
        }
        $allowed = isAllowed($args[1], $settings['networks']);
        echo $args[1], $allowed ? ': allowed' : ': not allowed', "\n";
        return $allowed ? 0 : 1;
    }
    $data = $args === [] ? $settings['data'] : $args[1];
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
    exit(commandLine($argv));
}
serveRequest();
