<?php
// qzsync-minimal.php: the least a server script for rjlink has to do, to read in one sitting.
// The rules: docs/protocol.md. More checks, a data file, settings: qzsync.php beside it.
// Its SQLite database (QZSYNC_DB) is created 0600, and the script refuses to run (status 500, the
// reason in the log) while the database lies under the document root or beside the script, where
// the web server would hand it out; `php -S ... qzsync-minimal.php` (the script as router) hands out
// nothing else.
declare(strict_types=1);
ini_set('display_errors', '0');              // a PHP warning in a table reply ends rjlink
const ALLOWED = ['127.0.0.1', '::1'];        // the rjlink machine: chip numbers and PINs go nowhere else
// Employees: index|chip|pin|category|minutes. Permissions: category|pass type|from|until|option.
const EMPLOYEES = [[1, '0A1B2C3D4E5F', '1234', 1, 0], [2, '00FF10A0B0C0', '0042', 1, -90]];
const PERMISSIONS = [[1, 0, 450, 1020, 3]];
header('Content-Type: text/plain; charset=windows-1250');
if (!in_array($_SERVER['REMOTE_ADDR'], ALLOWED, true)) {
    http_response_code(403);                 // a reply of 30 bytes or less is ignored by rjlink
    exit;
}
$path = getenv('QZSYNC_DB') ?: '/var/lib/qzsync/minimal.sqlite';     // not in the web root
$router = PHP_SAPI === 'cli-server' && $_SERVER['SCRIPT_FILENAME'] !== $_SERVER['DOCUMENT_ROOT'] . $_SERVER['SCRIPT_NAME'];
$link = is_link($path) ? readlink($path) : $path;                   // a link counts where it lies and leads
$link = str_starts_with($link, '/') ? $link : dirname($path) . '/' . $link;
$places = array_filter([realpath(dirname($path)), realpath(dirname($link))]);
foreach ($router ? [] : array_filter([__DIR__, realpath($_SERVER['DOCUMENT_ROOT'] ?? '')]) as $served) {
    foreach ($places as $place) {
        if ($place === $served || str_starts_with($place, rtrim($served, '/') . '/')) {
            error_log("qzsync-minimal.php refused to run: the database $path lies under $served, "
                . 'which the web server hands out');
            http_response_code(500);
            exit;
        }
    }
}
$umask = umask(0077);                                                // created 0600: attendance is private
try {
    $db = new PDO('sqlite:' . $path);
} finally {
    umask($umask);
}
$httphost = (string)filter_input(INPUT_GET, 'httphost');               // with firma, names the terminal
$firma = (int)filter_input(INPUT_GET, 'firma', FILTER_VALIDATE_INT);   // '' and 0 when not sent
$lines = fn(array $rows): array => array_map(fn(array $row): string => implode('|', $row), $rows);
switch ($_GET['prikaz'] ?? '') {
    case '1':   // 32 dashes: a separator that also takes empty tables past 30 bytes
        echo implode("\r\n", [...$lines(EMPLOYEES), str_repeat('-', 32), ...$lines(PERMISSIONS)]), "\r\n";
        break;
    case '2':   // stored once (the terminal repeats an event whose acknowledgment was lost), then ---OK---
        $event = [];
        foreach (['indexza' => 65535, 'kod' => 255, 'typpr' => 255, 'misto' => 255] as $key => $max) {
            $range = ['options' => ['min_range' => 0, 'max_range' => $max]];
            $event[] = filter_input(INPUT_GET, $key, FILTER_VALIDATE_INT, $range);  // false or null when wrong
        }
        $form = ['options' => ['regexp' => '/^\d+-\d+-\d+ \d+:\d+:\d+$/D']];   // "2024-3-10 7:5:9"
        $datum = filter_input(INPUT_GET, 'datum', FILTER_VALIDATE_REGEXP, $form);    // stored as sent
        if (count(array_filter($event, 'is_int')) < 4 || !is_string($datum)) {
            echo "---Err--\r\nChybny pozadavek\r\nnot stored: the terminal sends it again\r\n";
            break;
        }
        $db->exec('CREATE TABLE IF NOT EXISTS events (indexza INTEGER, kod INTEGER, typpr INTEGER, misto INTEGER,'
            . ' datum TEXT, firma INTEGER, httphost TEXT, UNIQUE (indexza, kod, typpr, misto, datum, firma, httphost))');
        $db->prepare('INSERT OR IGNORE INTO events VALUES (?, ?, ?, ?, ?, ?, ?)')
            ->execute([...$event, $datum, $firma, $httphost]);
        echo "---OK---\r\n", iconv('UTF-8', 'CP1250', 'Uloženo'), "\r\nthe event is stored\r\n";
        break;
    case '4':   // "tabsync" once to each terminal after the tables changed, else one line over 30 bytes
        $db->exec('CREATE TABLE IF NOT EXISTS heard (httphost, firma, tables, PRIMARY KEY (httphost, firma))');
        $tables = md5(serialize([EMPLOYEES, PERMISSIONS]));
        $find = $db->prepare('SELECT tables FROM heard WHERE httphost = ? AND firma = ?');
        $find->execute([$httphost, $firma]);
        $before = $find->fetchColumn();
        $db->prepare('REPLACE INTO heard VALUES (?, ?, ?)')->execute([$httphost, $firma, $tables]);
        $changed = $before !== false && $before !== $tables;
        echo $changed ? "tabsync\r\nthe tables have changed\r\n" : "tables unchanged since the last poll\r\n";
        break;
    default:
        http_response_code(400);
}
